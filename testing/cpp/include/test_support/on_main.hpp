#pragma once
// Running test code on the GTK main thread from the test's own thread.
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace test_support {

// Queues `fn` on the default GLib main context, at default priority; never runs it here.
void queue_on_main(std::function<void()> fn);

// Runs `fn` on the GTK main thread and waits for its result.
template <class F>
auto on_main(F fn) -> decltype(fn()) {
  auto promise = std::make_shared<std::promise<decltype(fn())>>();
  auto future = promise->get_future();
  queue_on_main([promise, fn]() mutable {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  });
  return future.get();
}

}  // namespace test_support
