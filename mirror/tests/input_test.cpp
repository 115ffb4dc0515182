/*
 * Checks how GDK keys, mouse buttons, scrolling and drags turn into the messages sent to the
 * phone. Each result is flattened by describe into short text lines, so kind, values and order are
 * compared together, and an empty list means nothing is sent. Keys run through a table that pairs
 * a press with its release; the pointer tests share one view whose picture has bars at its sides.
 * A drag keeps state between calls: begin must succeed before update and end yield anything, and
 * end clears it.
 */
#include "mirror/input.hpp"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using mirror::window::Envelope;

// One line per message, so a whole sequence compares in one assertion.
std::string describe(const Envelope& e) {
  // An envelope is described by the first kind it holds; one of a kind not listed here becomes
  // "other", so it still shows up as a mismatch.
  if (e.has_key()) {
    return "key " + std::to_string(e.key().action()) + " " + std::to_string(e.key().keycode()) + " meta " +
           std::to_string(e.key().meta_state());
  }
  if (e.has_inject_text()) return "text " + e.inject_text().text();
  if (e.has_touch()) {
    char buf[96];
    // Four decimals hide floating-point noise, so 280/360 compares as 0.7778.
    std::snprintf(buf, sizeof buf, "touch %d %.4f %.4f id %u p %.1f", e.touch().action(), e.touch().x(),
                  e.touch().y(), e.touch().pointer_id(), e.touch().pressure());
    return buf;
  }
  if (e.has_scroll()) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "scroll %.4f %.4f h %.1f v %.1f", e.scroll().x(), e.scroll().y(), e.scroll().h(),
                  e.scroll().v());
    return buf;
  }
  if (e.has_rotate_screen()) return "rotate";
  return "other";
}

std::vector<std::string> describe(const std::vector<Envelope>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(describe(e));
  return out;
}

// An absent message becomes an empty list, so "nothing sent" compares in the same way as a
// sequence.
std::vector<std::string> describe(const std::optional<Envelope>& e) {
  if (!e) return {};
  return {describe(*e)};
}

// One key with its modifiers and the messages expected on press and on release. The latin field is
// the Latin keyval of the same physical key, or 0 if it has none; only the press receives it.
struct KeyCase {
  const char* name;
  unsigned keyval;
  unsigned state;
  unsigned latin;
  bool handled;
  std::vector<std::string> pressed;
  std::vector<std::string> released;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of KeyCase;
// failures then show the case name instead of raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class Keys : public testing::TestWithParam<KeyCase> {};

TEST_P(Keys, PressAndRelease) {
  const auto& c = GetParam();
  const auto out = mirror::window::key_pressed(c.keyval, c.state, c.latin);
  EXPECT_EQ(out.handled, c.handled);
  EXPECT_EQ(describe(out.messages), c.pressed);
  // The release is given the same keyval and state but no record of the press, so it has to decide
  // from these alone whether an up message is still due.
  EXPECT_EQ(describe(mirror::window::key_released(c.keyval, c.state)), c.released);
}

constexpr unsigned kCtrl = GDK_CONTROL_MASK;
constexpr unsigned kShift = GDK_SHIFT_MASK;
constexpr unsigned kAlt = GDK_ALT_MASK;

// Ctrl with a letter sends down and up together on the press, and text has no up at all, so both
// release nothing; Enter, arrows and the like send their up on release. Letter codes count on from
// a: 29 + 2 = 31 for c, 29 + 25 = 54 for z. The meta value is a sum of 4096 for Ctrl, 1 for Shift
// and 2 for Alt: Ctrl+Shift gives 4097, Shift+Alt gives 3.
INSTANTIATE_TEST_SUITE_P(
    Table, Keys,
    testing::Values(
        KeyCase{"ctrl_c", GDK_KEY_c, kCtrl, 0, true, {"key 0 31 meta 4096", "key 1 31 meta 4096"}, {}},
        KeyCase{"ctrl_shift_c", GDK_KEY_C, kCtrl | kShift, 0, true, {"key 0 31 meta 4097", "key 1 31 meta 4097"}, {}},
        KeyCase{"ctrl_a_first_letter", GDK_KEY_a, kCtrl, 0, true, {"key 0 29 meta 4096", "key 1 29 meta 4096"}, {}},
        KeyCase{"ctrl_z_last_letter", GDK_KEY_z, kCtrl, 0, true, {"key 0 54 meta 4096", "key 1 54 meta 4096"}, {}},
        KeyCase{"ctrl_1_not_handled", GDK_KEY_1, kCtrl, 0, false, {}, {}},
        // Russian layout: the C key gives Cyrillic es; its Latin keyval decides.
        KeyCase{"ctrl_cyrillic_es_is_ctrl_c", GDK_KEY_Cyrillic_es, kCtrl, GDK_KEY_c, true,
                {"key 0 31 meta 4096", "key 1 31 meta 4096"}, {}},
        KeyCase{"ctrl_shift_cyrillic_ve_is_ctrl_d", GDK_KEY_Cyrillic_VE, kCtrl | kShift, GDK_KEY_D, true,
                {"key 0 32 meta 4097", "key 1 32 meta 4097"}, {}},
        KeyCase{"ctrl_cyrillic_without_latin_key", GDK_KEY_Cyrillic_es, kCtrl, 0, false, {}, {}},
        KeyCase{"letter_a_is_text", GDK_KEY_a, 0, 0, true, {"text a"}, {}},
        KeyCase{"shift_a_is_capital", GDK_KEY_A, kShift, 0, true, {"text A"}, {}},
        KeyCase{"alt_a_is_small_letter", GDK_KEY_a, kAlt, 0, true, {"text a"}, {}},
        KeyCase{"space", GDK_KEY_space, 0, 0, true, {"text  "}, {}},
        KeyCase{"cyrillic_letter_is_text", GDK_KEY_Cyrillic_ya, 0, GDK_KEY_z, true, {"text я"}, {}},
        KeyCase{"enter", GDK_KEY_Return, 0, 0, true, {"key 0 66 meta 0"}, {"key 1 66 meta 0"}},
        KeyCase{"keypad_enter", GDK_KEY_KP_Enter, 0, 0, true, {"key 0 66 meta 0"}, {"key 1 66 meta 0"}},
        KeyCase{"ctrl_left", GDK_KEY_Left, kCtrl, 0, true, {"key 0 21 meta 4096"}, {"key 1 21 meta 4096"}},
        KeyCase{"shift_alt_tab", GDK_KEY_Tab, kShift | kAlt, 0, true, {"key 0 61 meta 3"}, {"key 1 61 meta 3"}},
        KeyCase{"escape_is_back", GDK_KEY_Escape, 0, 0, true, {"key 0 4 meta 0"}, {"key 1 4 meta 0"}},
        KeyCase{"keypad_delete", GDK_KEY_KP_Delete, 0, 0, true, {"key 0 112 meta 0"}, {"key 1 112 meta 0"}},
        KeyCase{"page_down", GDK_KEY_Page_Down, 0, 0, true, {"key 0 93 meta 0"}, {"key 1 93 meta 0"}},
        KeyCase{"super_modifier_dropped", GDK_KEY_End, GDK_SUPER_MASK, 0, true, {"key 0 123 meta 0"},
                {"key 1 123 meta 0"}},
        KeyCase{"function_key_has_no_character", GDK_KEY_F5, 0, 0, false, {}, {}},
        KeyCase{"shift_alone", GDK_KEY_Shift_L, kShift, 0, false, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LatinLetterKeyval, FirstLatinLetterOfTheKey) {
  // The keyvals of one physical key over its layouts and shift levels. The two Cyrillic ones are
  // passed over and the small c comes before the capital, so c is returned.
  const unsigned russian_c[] = {GDK_KEY_Cyrillic_es, GDK_KEY_Cyrillic_ES, GDK_KEY_c, GDK_KEY_C};
  EXPECT_EQ(mirror::window::latin_letter_keyval(russian_c), GDK_KEY_c);
  const unsigned digit[] = {GDK_KEY_1, GDK_KEY_exclam, GDK_KEY_1, GDK_KEY_quotedbl};
  // Zero means the key has no Latin letter, the same value the key table passes as latin; an empty
  // list gives it too.
  EXPECT_EQ(mirror::window::latin_letter_keyval(digit), 0u);
  EXPECT_EQ(mirror::window::latin_letter_keyval({}), 0u);
}

TEST(Buttons, MiddleIsHomeSecondaryIsBackPrimaryNothing) {
  // A click sends down and up at once, so no release of the button has to be followed. The
  // secondary button gives the same code 4 as Escape.
  EXPECT_EQ(describe(mirror::window::button_pressed(2)), (std::vector<std::string>{"key 0 3 meta 0", "key 1 3 meta 0"}));
  EXPECT_EQ(describe(mirror::window::button_pressed(3)), (std::vector<std::string>{"key 0 4 meta 0", "key 1 4 meta 0"}));
  EXPECT_TRUE(mirror::window::button_pressed(1).empty());
  EXPECT_TRUE(mirror::window::button_pressed(8).empty());
}

// Widget width and height, then video width and height. The scale is min(400/1080, 800/2400) =
// 1/3, so the picture is 360 x 800 with a bar of 20 on the left and right.
constexpr mirror::window::View kTall{400, 800, 1080, 2400};

TEST(Scroll, SendsNormalisedPositionAndInvertedVerticalDelta) {
  // The position is (200 - 20) / 360 = 0.5 across and 400 / 800 = 0.5 down. Only the vertical
  // delta changes sign.
  EXPECT_EQ(describe(mirror::window::scroll_message({200, 400}, 1.5, 2, kTall)),
            (std::vector<std::string>{"scroll 0.5000 0.5000 h 1.5 v -2.0"}));
  // x = 10 lies on the left bar, which is 20 wide; a scroll there is dropped, not moved to the
  // border.
  EXPECT_EQ(describe(mirror::window::scroll_message({10, 400}, 0, 1, kTall)), std::vector<std::string>{});
  EXPECT_EQ(describe(mirror::window::scroll_message({200, 400}, 0, 1, {400, 800, 0, 0})), std::vector<std::string>{});
}

TEST(DragTouch, ClickIsDownThenUpAtTheSamePoint) {
  mirror::window::DragTouch drag;
  std::vector<std::string> sent;
  // Elements in braces are evaluated from left to right, so begin runs before end. The point given
  // to end is an offset from the start, so {0, 0} is the starting point itself.
  for (auto m : {drag.begin({200, 400}, kTall), drag.end({0, 0}, kTall)}) {
    for (auto& s : describe(m)) sent.push_back(s);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"touch 0 0.5000 0.5000 id 0 p 1.0", "touch 2 0.5000 0.5000 id 0 p 1.0"}));
}

TEST(DragTouch, LeavingTheVideoClampsToTheBorder) {
  mirror::window::DragTouch drag;
  std::vector<std::string> sent;
  // The offset (100, -100) gives x = (300 - 20) / 360 = 0.7778 and y = 300 / 800 = 0.375. The
  // offset (300, -500) would give 1.333 and -0.125, which are clamped to 1 and 0. Offsets count
  // from the start of the drag, not from the previous update.
  for (auto m : {drag.begin({200, 400}, kTall), drag.update({100, -100}, kTall), drag.update({300, -500}, kTall),
                 drag.end({300, -500}, kTall)}) {
    for (auto& s : describe(m)) sent.push_back(s);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "touch 0 0.5000 0.5000 id 0 p 1.0",
                      "touch 1 0.7778 0.3750 id 0 p 1.0",
                      "touch 1 1.0000 0.0000 id 0 p 1.0",
                      "touch 2 1.0000 0.0000 id 0 p 1.0",
                  }));
}

TEST(DragTouch, StartOnTheBarsOrBeforeTheFirstFrameSendsNothing) {
  // Clamping is for a drag already under way; a start outside the picture is refused. The later
  // calls get a usable view, so their silence comes from the drag never having begun.
  for (const auto& [start, view] : {std::pair{mirror::window::Point{10, 400}, kTall},
                                    std::pair{mirror::window::Point{200, 400}, mirror::window::View{400, 800, 0, 0}}}) {
    mirror::window::DragTouch drag;
    EXPECT_FALSE(drag.begin(start, view));
    EXPECT_FALSE(drag.update({50, 0}, kTall));
    EXPECT_FALSE(drag.end({50, 0}, kTall));
  }
}

TEST(DragTouch, EndClearsTheDrag) {
  mirror::window::DragTouch drag;
  ASSERT_TRUE(drag.begin({200, 400}, kTall));
  ASSERT_TRUE(drag.end({0, 0}, kTall));
  // Without the cleared state, a late update would send a move for a finger that is already up.
  EXPECT_FALSE(drag.update({1, 1}, kTall));
  EXPECT_FALSE(drag.end({1, 1}, kTall));
}

}  // namespace
