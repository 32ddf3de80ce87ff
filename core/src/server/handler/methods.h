#pragma once
// The method dispatcher: one table from method name to handler. Adding a method is one line in
// the table of methods.cpp.

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace server {
struct HandlerContext;
}

namespace server::handler {

using MethodResult = common::Result<nlohmann::json>;
using MethodFn = MethodResult (*)(HandlerContext& ctx, const nlohmann::json& params);

struct MethodEntry {
  std::string_view name;
  MethodFn handler;
};

// Every method Core serves, in table order.
std::span<const MethodEntry> method_table();

// The method's result, or its error text; an unknown name gives "Method not found: <name>".
// Names are compared exactly.
MethodResult handle_method(HandlerContext& ctx, std::string_view method, const nlohmann::json& params);

}  // namespace server::handler
