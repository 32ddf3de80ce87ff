#pragma once
// Strands for the server's tasks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace server {

// A strand over the context's own executor fits in any_io_executor's inline storage; one over an
// any_io_executor does not, and then every executor derived from it for the task's operations
// (several per frame sent) is a heap allocation.
inline boost::asio::any_io_executor compact_strand(const boost::asio::any_io_executor& executor) {
  if (const auto* own = executor.target<boost::asio::io_context::executor_type>()) {
    return boost::asio::make_strand(*own);
  }
  return boost::asio::make_strand(executor);
}

}  // namespace server
