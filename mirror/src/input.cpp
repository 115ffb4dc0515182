/*
 * Translates GDK key, button, scroll and drag input into Envelope messages with Android keycodes
 * or text. Keys in the table send a down and a later up, Ctrl with a Latin letter sends a whole
 * tap, and other printable characters go as text. Pointer positions pass through map_to_video and
 * leave as fractions of the picture; a touch or scroll must start inside it, while a drag under
 * way is clamped to its edges. DragTouch keeps the start point and an active flag from begin
 * through update to end.
 */
#include "mirror/input.hpp"

#include <gdk/gdk.h>

#include <algorithm>

namespace mirror::window {

namespace {

struct KeyEntry {
  unsigned keyval;
  int keycode;
};

constexpr KeyEntry kKeyTable[] = {
    {GDK_KEY_BackSpace, 67}, {GDK_KEY_Tab, 61},      {GDK_KEY_Return, 66},    {GDK_KEY_KP_Enter, 66},
    {GDK_KEY_Escape, 4},     {GDK_KEY_Home, 122},    {GDK_KEY_Left, 21},      {GDK_KEY_KP_Left, 21},
    {GDK_KEY_Up, 19},        {GDK_KEY_KP_Up, 19},    {GDK_KEY_Right, 22},     {GDK_KEY_KP_Right, 22},
    {GDK_KEY_Down, 20},      {GDK_KEY_KP_Down, 20},  {GDK_KEY_Page_Up, 92},   {GDK_KEY_Page_Down, 93},
    {GDK_KEY_End, 123},      {GDK_KEY_Delete, 112},  {GDK_KEY_KP_Delete, 112},
};

constexpr int kMetaShift = 1;
constexpr int kMetaAlt = 2;
constexpr int kMetaCtrl = 0x1000;

bool is_control_char(gunichar c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool is_latin_letter(unsigned keyval) {
  return (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) || (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z);
}

Envelope text_message(gunichar c) {
  char utf8[8] = {};
  const int n = g_unichar_to_utf8(c, utf8);
  Envelope e;
  // g_unichar_to_utf8 writes no terminating zero, so the string is built from the length it
  // returns.
  e.mutable_inject_text()->set_text(std::string(utf8, static_cast<std::size_t>(n)));
  return e;
}

float clamp01(double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); }

}  // namespace

Envelope touch_message(TouchAction action, Point at) {
  Envelope e;
  auto* t = e.mutable_touch();
  t->set_action(action);
  t->set_pointer_id(0);
  t->set_x(static_cast<float>(at.x));
  t->set_y(static_cast<float>(at.y));
  t->set_pressure(1.0f);
  return e;
}

Envelope key_message(KeyAction action, int keycode, int meta_state) {
  Envelope e;
  auto* k = e.mutable_key();
  k->set_action(action);
  k->set_keycode(keycode);
  k->set_meta_state(meta_state);
  return e;
}

Envelope rotate_message() {
  Envelope e;
  e.mutable_rotate_screen();
  return e;
}

std::vector<Envelope> key_tap(int keycode, int meta_state) {
  return {key_message(kKeyDown, keycode, meta_state), key_message(kKeyUp, keycode, meta_state)};
}

std::optional<int> android_keycode(unsigned keyval) {
  for (const auto& entry : kKeyTable) {
    if (entry.keyval == keyval) return entry.keycode;
  }
  return std::nullopt;
}

int meta_state(unsigned gdk_state) {
  int meta = 0;
  if (gdk_state & GDK_SHIFT_MASK) meta |= kMetaShift;
  if (gdk_state & GDK_ALT_MASK) meta |= kMetaAlt;
  if (gdk_state & GDK_CONTROL_MASK) meta |= kMetaCtrl;
  return meta;
}

// Returns 0 when the key has no Latin letter in any layout; key_pressed can take that as it is,
// since 0 fails is_latin_letter.
unsigned latin_letter_keyval(std::span<const unsigned> keyvals_of_key) {
  const auto it = std::find_if(keyvals_of_key.begin(), keyvals_of_key.end(), is_latin_letter);
  return it == keyvals_of_key.end() ? 0 : *it;
}

KeyOutcome key_pressed(unsigned keyval, unsigned gdk_state, unsigned latin_keyval) {
  const int meta = meta_state(gdk_state);
  // The table comes before the Ctrl branch, so Ctrl with an arrow is still a held key that carries
  // the Ctrl bit in its meta state.
  if (auto code = android_keycode(keyval)) return {true, {key_message(kKeyDown, *code, meta)}};
  if (gdk_state & GDK_CONTROL_MASK) {
    unsigned letter = gdk_keyval_to_lower(keyval);
    // In a Cyrillic layout the key that types c elsewhere yields a Cyrillic keyval; the key's
    // Latin letter then stands in, so Ctrl+C works in both layouts.
    if (!is_latin_letter(letter) && is_latin_letter(latin_keyval)) letter = gdk_keyval_to_lower(latin_keyval);
    const gunichar c = gdk_keyval_to_unicode(letter);
    // Android numbers its letter keys in a row from A = 29: 'a' is 97 and 97 - 68 = 29, 'c' is 99
    // and gives 31.
    if (c >= 'a' && c <= 'z') return {true, key_tap(static_cast<int>(c) - 68, meta)};
    return {};
  }
  const gunichar c = gdk_keyval_to_unicode(keyval);
  // Keys without a character, such as a bare Shift, give 0 and stay unhandled.
  if (c == 0 || is_control_char(c)) return {};
  return {true, {text_message(c)}};
}

// Answers just for table keys. Text and Ctrl taps were complete at the press, so their release
// sends nothing.
std::vector<Envelope> key_released(unsigned keyval, unsigned gdk_state) {
  if (auto code = android_keycode(keyval)) return {key_message(kKeyUp, *code, meta_state(gdk_state))};
  return {};
}

std::vector<Envelope> button_pressed(unsigned button) {
  if (button == GDK_BUTTON_MIDDLE) return key_tap(kKeycodeHome);
  if (button == GDK_BUTTON_SECONDARY) return key_tap(kKeycodeBack);
  return {};
}

std::optional<Envelope> scroll_message(Point pointer, double dx, double dy, const View& view) {
  const auto at = map_to_video(pointer, view);
  if (!at || at->x < 0 || at->x > 1 || at->y < 0 || at->y > 1) return std::nullopt;
  Envelope e;
  auto* s = e.mutable_scroll();
  s->set_x(static_cast<float>(at->x));
  s->set_y(static_cast<float>(at->y));
  s->set_h(static_cast<float>(dx));
  // GDK counts scrolling down as positive and Android scrolling up, so a dy of 1 leaves as -1.
  s->set_v(static_cast<float>(-dy));
  return e;
}

std::optional<Envelope> DragTouch::begin(Point start, const View& view) {
  const auto at = map_to_video(start, view);
  if (!at || at->x < 0 || at->x > 1 || at->y < 0 || at->y > 1) {
    // Clears what an earlier drag may have left, so the updates and the end of a refused drag send
    // nothing.
    active_ = false;
    return std::nullopt;
  }
  active_ = true;
  start_ = start;
  return touch_message(kTouchDown, *at);
}

std::optional<Envelope> DragTouch::clamped(TouchAction action, Point offset, const View& view) const {
  // The offset counts from the start of the drag, not from the last update: a start at x = 100 and
  // an offset of 30 give 130. The view is applied anew each time, so a resize during the drag is
  // followed.
  const auto at = map_to_video({start_.x + offset.x, start_.y + offset.y}, view);
  if (!at) return std::nullopt;
  return touch_message(action, {clamp01(at->x), clamp01(at->y)});
}

std::optional<Envelope> DragTouch::update(Point offset, const View& view) {
  if (!active_) return std::nullopt;
  return clamped(kTouchMove, offset, view);
}

std::optional<Envelope> DragTouch::end(Point offset, const View& view) {
  const bool was_active = active_;
  // Cleared before the mapping, so the drag is over even when the view has no size, and a second
  // end sends nothing.
  active_ = false;
  if (!was_active) return std::nullopt;
  return clamped(kTouchUp, offset, view);
}

}  // namespace mirror::window
