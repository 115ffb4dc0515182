#include "test_support/on_main.hpp"

#include <glib.h>

namespace test_support {

void queue_on_main(std::function<void()> fn) {
  // An idle source rather than g_main_context_invoke, which would run `fn` right here whenever
  // this thread can acquire the context.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace test_support
