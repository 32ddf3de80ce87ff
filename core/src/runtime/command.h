#pragma once
// Requests to Core's main loop, carried on the runtime-command channel.

#include <variant>

#include "common/channel.h"
#include "model/settings.h"

namespace runtime {

struct RuntimeCommand {
  struct OpenUi {};
  struct GlobalAction {
    api::dto::ShortcutAction action;
  };
  struct Shutdown {};

  std::variant<OpenUi, GlobalAction, Shutdown> value;
};

using CommandSender = common::Sender<RuntimeCommand>;
using CommandReceiver = common::Receiver<RuntimeCommand>;

}  // namespace runtime
