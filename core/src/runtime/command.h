#pragma once
// Requests to Core's main loop, carried on the runtime-command channel.

#include <variant>

#include "api/dto/settings.h"
#include "runtime/channel.h"

namespace runtime {

struct RuntimeCommand {
  struct OpenUi {};
  struct GlobalAction {
    api::dto::ShortcutAction action;
  };
  struct Shutdown {};

  std::variant<OpenUi, GlobalAction, Shutdown> value;
};

using CommandSender = Sender<RuntimeCommand>;
using CommandReceiver = Receiver<RuntimeCommand>;

}  // namespace runtime
