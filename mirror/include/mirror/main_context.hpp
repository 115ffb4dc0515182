#pragma once
// Hands work from any thread to the GTK main thread.
#include <functional>

namespace mirror {

// Runs `fn` on the default GLib main context, never on the calling thread.
void post_to_main(std::function<void()> fn);

}  // namespace mirror
