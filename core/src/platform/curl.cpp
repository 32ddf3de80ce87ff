#include "platform/curl.h"

#include <mutex>
#include <utility>

namespace platform::curl {

common::Status global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return common::fail("cannot start libcurl: " + error_text(result));
  return {};
}

common::Result<Easy> make_easy() {
  if (auto started = global_init(); !started) return std::move(started).take_error();
  Easy handle(curl_easy_init());
  if (!handle) return common::fail("cannot create a libcurl handle");
  return handle;
}

bool HeaderList::append(std::string_view line) {
  auto* grown = curl_slist_append(list_, std::string(line).c_str());
  if (grown == nullptr) return false;
  list_ = grown;
  return true;
}

std::string error_text(CURLcode code) { return curl_easy_strerror(code); }

}  // namespace platform::curl
