#pragma once
// Mouse, touch-pad and keyboard input turned into the phone's control messages. Everything
// here is pure: the window's handlers read the widget state and send what these return.
#include "mirror/layout.hpp"
#include "tarnquill.pb.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mirror::window {

using Envelope = tarnquill::v1::Envelope;

enum TouchAction : std::int32_t { kTouchDown = 0, kTouchMove = 1, kTouchUp = 2 };
enum KeyAction : std::int32_t { kKeyDown = 0, kKeyUp = 1 };

inline constexpr int kKeycodeHome = 3;
inline constexpr int kKeycodeBack = 4;
inline constexpr int kKeycodePower = 26;
inline constexpr int kKeycodeRecents = 187;

Envelope touch_message(TouchAction action, Point at);
Envelope key_message(KeyAction action, int keycode, int meta_state);
Envelope rotate_message();
// Down then up, same keycode and meta state.
std::vector<Envelope> key_tap(int keycode, int meta_state = 0);

// The Android keycode of a GDK keyval from the key table, if it has one.
std::optional<int> android_keycode(unsigned keyval);
// Android meta flags from GDK's modifier state: Shift 1, Alt 2, Control 0x1000.
int meta_state(unsigned gdk_state);

// The first Latin letter among the keyvals of one hardware key (all layout groups and
// levels), or 0: lets Ctrl+letter work while a non-Latin layout is active.
unsigned latin_letter_keyval(std::span<const unsigned> keyvals_of_key);

struct KeyOutcome {
  bool handled = false;
  std::vector<Envelope> messages;
};

// `latin_keyval` is latin_letter_keyval() of the pressed hardware key (0 when unknown).
KeyOutcome key_pressed(unsigned keyval, unsigned gdk_state, unsigned latin_keyval = 0);
std::vector<Envelope> key_released(unsigned keyval, unsigned gdk_state);

// The click gesture: middle is Home, secondary is Back; the primary button belongs to the drag.
std::vector<Envelope> button_pressed(unsigned button);

// A wheel or touch-pad step at the pointer; nothing over the bars or before the first frame.
std::optional<Envelope> scroll_message(Point pointer, double dx, double dy, const View& view);

// Drags of the primary button as one touch: down where it starts on the video, moves and
// up clamped to the video's border. A drag starting on the bars sends nothing at all.
class DragTouch {
public:
  // The down message when the drag starts on the video; the caller then grabs the focus.
  std::optional<Envelope> begin(Point start, const View& view);
  std::optional<Envelope> update(Point offset, const View& view);
  std::optional<Envelope> end(Point offset, const View& view);

private:
  std::optional<Envelope> clamped(TouchAction action, Point offset, const View& view) const;

  bool active_ = false;
  Point start_;
};

}  // namespace mirror::window
