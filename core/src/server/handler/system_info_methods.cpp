#include "server/handler/system_info_methods.h"

#include "resource/system_info/system_info.h"

namespace server::handler {

MethodResult get_system_info(HandlerContext&, const nlohmann::json&) {
  return resource::system_info::host_system_info().to_json();
}

}  // namespace server::handler
