#pragma once
// The method dispatcher: one table from method name to handler. Adding a method is one line in
// the table of methods.cpp.

#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"

namespace server {
struct HandlerContext;
}

namespace server::handler {

using MethodResult = common::Result<nlohmann::json>;

// A request's params as received: their text, already checked by the strict reader, read into a
// value only when first asked for.
class RequestParams {
 public:
  // `text` is one JSON value that the strict reader accepted, or empty when the request gave no
  // params (which read as an empty object). The text must outlive the params.
  explicit RequestParams(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  bool given() const { return !text_.empty(); }
  const nlohmann::json& value() const;

 private:
  std::string_view text_;
  mutable std::optional<nlohmann::json> value_;
};

using MethodFn = MethodResult (*)(HandlerContext& ctx, const nlohmann::json& params);
// For methods whose params can be large: they read the text themselves.
using TextMethodFn = MethodResult (*)(HandlerContext& ctx, const RequestParams& params);
// Awaited on the connection before the method runs, holding no thread while it waits.
using AwaitFn = boost::asio::awaitable<void> (*)(HandlerContext& ctx);

// Exactly one of `handler` and `text_handler` is set. A method that may wait long (on a plugin
// change, for an extension's thread to end, on a device scan) or reads or writes many files (a
// package unpacked, a session folder removed, every plugin's folders looked at, the host's
// hardware inventory read) is marked `blocking`: the server runs it off its I/O threads, so other
// connections and this one's events and pings go on meanwhile; this connection's next request
// waits for its reply. A method whose answer waits for another thread's work (a list that the
// sound server's first connection brings) names that wait as `before`: it is awaited without a
// thread, so it holds up nothing but this connection's next request.
struct MethodEntry {
  std::string_view name;
  MethodFn handler = nullptr;
  TextMethodFn text_handler = nullptr;
  bool blocking = false;
  AwaitFn before = nullptr;
};

// Every method Core serves, in table order.
std::span<const MethodEntry> method_table();

// The method's entry; none for an unknown name.
const MethodEntry* find_method(std::string_view method);

// The method's result, or its error text; an unknown name gives "Method not found: <name>".
// Names are compared exactly.
// Params are read into a value only for a method that takes one.
MethodResult handle_method(HandlerContext& ctx, std::string_view method, const RequestParams& params);

}  // namespace server::handler
