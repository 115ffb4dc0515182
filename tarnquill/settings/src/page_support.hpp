#pragma once
// What the webcam, diagnostics and updates pages share: a reference that keeps a widget alive
// until work on a worker thread (glib_bridge::run_in_worker) has come back.
#include "settings/window.hpp"

#include <memory>

namespace tarnquill::settings {

template <class W>
std::shared_ptr<W> hold(W& widget) {
  g_object_ref(widget.gobj());
  return std::shared_ptr<W>(&widget, [](W* w) { g_object_unref(w->gobj()); });
}

}  // namespace tarnquill::settings
