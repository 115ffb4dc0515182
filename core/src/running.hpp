#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace tarnquill_core::detail {

// False once the executor's io_context was stopped. While the context is torn down its
// channels have already dropped their waiting operations, and a send that would hand a value
// to one of them must not be made.
inline bool running(const boost::asio::any_io_executor& ex) {
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) return !io->context().stopped();
  if (const auto* strand = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return running(strand->get_inner_executor());
  }
  if (const auto* strand = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
    return !strand->get_inner_executor().context().stopped();
  }
  return true;
}

}  // namespace tarnquill_core::detail
