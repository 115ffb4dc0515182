/*
 * Checks the parts of the tray that need no bus: the icon's pixels, the menu built from phone
 * rows, the tooltip, the properties of a menu item and the ids given to items. Rows made by `row`
 * go through `menu_model`, and the items it returns are then compared as tuples, turned into
 * variant dictionaries or given ids. The label language is state shared by the whole process, so
 * each test that compares translated text sets it first.
 */
#include "daemon/tray/icon.hpp"
#include "daemon/tray/menu.hpp"
#include "daemon/tray/tray.hpp"

#include "config/i18n.hpp"

#include <gtest/gtest.h>

#include <array>
#include <tuple>

namespace tarnquill::tray {
namespace {

using Kind = TrayCommand::Kind;
using Pixel = std::array<int, 4>;

// The image is row by row, four bytes a pixel, with no bounds check here, so callers verify the
// size first. At size 22, pixel (11, 11) starts at byte (11 * 22 + 11) * 4 = 1012. The cast makes
// the whole product a `size_t`.
Pixel pixel_at(const std::vector<std::uint8_t>& image, std::uint32_t size, std::uint32_t x, std::uint32_t y) {
  const auto i = (static_cast<std::size_t>(y) * size + x) * 4;
  // Widened to int so that a failed comparison prints numbers and not characters.
  return {image[i], image[i + 1], image[i + 2], image[i + 3]};
}

// ---- the icon ----

TEST(Icon, PixelsOfTheDesignGridAndSmallSizes) {
  const Pixel clear{0, 0, 0, 0}, dark{10, 10, 10, 255}, light{237, 237, 237, 255}, rim{51, 51, 51, 255},
      mixed{67, 67, 67, 255};
  // Size, x, y and the exact colour wanted. The comparison has no tolerance, so a change in how
  // `render` rounds or blends edges shows up here, first of all in the `mixed` samples of the
  // small sizes.
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, Pixel>> cases{
      {128, 0, 0, clear},  {128, 64, 64, dark},  {128, 64, 28, light}, {128, 64, 96, light},
      {128, 57, 96, light}, {128, 71, 96, light}, {128, 40, 64, light}, {128, 64, 18, light},
      {128, 49, 64, dark},  {128, 4, 64, rim},    {128, 64, 4, rim},    {22, 11, 11, dark},
      {22, 0, 0, clear},   {22, 11, 2, mixed},   {1, 0, 0, mixed},
  };
  for (const auto& [size, x, y, want] : cases) {
    const auto image = icon::render(size);
    // Ends the test on a wrong size, because `pixel_at` would then read past the buffer.
    ASSERT_EQ(image.size(), std::size_t{size} * size * 4);
    EXPECT_EQ(pixel_at(image, size, x, y), want) << "size " << size << " at (" << x << ", " << y << ")";
  }
  // Size zero is valid input and gives an empty buffer.
  EXPECT_TRUE(icon::render(0).empty());
}

// Alpha moves from the last byte of each pixel to the first while red, green and blue keep their
// order: 1, 2, 3, 4 becomes 4, 1, 2, 3. Two pixels with different values also show that the shift
// stays inside each pixel.
TEST(Icon, PixmapBytesAreArgb) {
  const std::vector<std::uint8_t> rgba{1, 2, 3, 4, 10, 20, 30, 255};
  EXPECT_EQ(rgba_to_argb(rgba), (std::vector<std::uint8_t>{4, 1, 2, 3, 255, 10, 20, 30}));
  const auto argb = rgba_to_argb(icon::render(22));
  // The centre is dark and opaque, the corner transparent.
  const auto centre = (11 * 22 + 11) * 4;
  EXPECT_EQ((std::array<int, 4>{argb[centre], argb[centre + 1], argb[centre + 2], argb[centre + 3]}),
            (std::array<int, 4>{255, 10, 10, 10}));
  // Byte 0 is now the alpha of the top left pixel.
  EXPECT_EQ(argb[0], 0);
}

// ---- the menu ----

PhoneRow row(std::string serial, std::string name, bool reachable, bool full, bool link, bool audio = false,
             bool webcam = false, std::optional<std::string> status = std::nullopt) {
  // `PhoneRow` is filled by position and has the status third, while this helper takes it last so
  // that it can be left out. The five flags are all bool, so a swapped pair would still compile.
  return {std::move(serial), std::move(name), std::move(status), reachable, full, link, audio, webcam};
}

// label, enabled, separator, toggle, command
using Shown = std::tuple<std::string, bool, bool, Toggle, std::optional<TrayCommand>>;

// Only these five fields are compared; a field added to `MenuItem` goes unchecked until it is
// added here and to `Shown`.
std::vector<Shown> shown(const std::vector<MenuItem>& items) {
  std::vector<Shown> out;
  for (const auto& i : items) out.emplace_back(i.label, i.enabled, i.separator, i.toggle, i.command);
  return out;
}

// A separator counts as enabled, with an empty label and no command.
const Shown kSeparator{"", true, true, Toggle::None, std::nullopt};
const Shown kSettings{"Настройки…", true, false, Toggle::None, TrayCommand{Kind::Settings, ""}};
const Shown kQuit{"Выход", true, false, Toggle::None, TrayCommand{Kind::Quit, ""}};

TEST(MenuModel, ItemsFollowEachPhonesState) {
  config::i18n::set_language("ru", std::nullopt);
  struct Case {
    const char* what;
    std::vector<PhoneRow> rows;
    std::vector<Shown> items;
  };
  const std::vector<Case> cases{
      {"no phones",
       {},
       {{"Нет известных телефонов", false, false, Toggle::None, std::nullopt}, kSeparator, kSettings, kQuit}},
      {"full mode with sound on and the link up",
       {row("A1", "Pixel 7", true, true, true, true, false)},
       {{"Pixel 7 — полный режим", false, false, Toggle::None, std::nullopt},
        {"    Показать экран", true, false, Toggle::None, TrayCommand{Kind::ShowScreen, "A1"}},
        {"    Звук на ПК", true, false, Toggle::On, TrayCommand{Kind::ToggleAudio, "A1"}},
        {"    Веб-камера", true, false, Toggle::Off, TrayCommand{Kind::ToggleWebcam, "A1"}},
        {"    Отправить файл…", true, false, Toggle::None, TrayCommand{Kind::SendFile, "A1"}},
        {"    Найти телефон (звонок)", true, false, Toggle::None, TrayCommand{Kind::FindPhone, "A1"}},
        kSeparator, kSettings, kQuit}},
      {"reachable, not full, with a status: the status is the mode and full mode is offered",
       {row("B2", "Galaxy", true, false, false, false, false, "полный режим: подключение…")},
       {{"Galaxy — полный режим: подключение…", false, false, Toggle::None, std::nullopt},
        {"    Экран и звук — включить полный режим…", true, false, Toggle::None, TrayCommand{Kind::Settings, ""}},
        kSeparator, kSettings, kQuit}},
      {"link only: basic mode, send and find",
       {row("link:p1", "Phone", true, false, true)},
       {{"Phone — базовый режим", false, false, Toggle::None, std::nullopt},
        {"    Экран и звук — включить полный режим…", true, false, Toggle::None, TrayCommand{Kind::Settings, ""}},
        {"    Отправить файл…", true, false, Toggle::None, TrayCommand{Kind::SendFile, "link:p1"}},
        {"    Найти телефон (звонок)", true, false, Toggle::None, TrayCommand{Kind::FindPhone, "link:p1"}},
        kSeparator, kSettings, kQuit}},
      {"offline: the header alone",
       {row("C3", "Old", false, false, false)},
       {{"Old — не в сети", false, false, Toggle::None, std::nullopt}, kSeparator, kSettings, kQuit}},
      {"full mode wins over a status; webcam on",
       {row("D4", "Cam", true, true, false, false, true, "полный режим: подключение…")},
       {{"Cam — полный режим", false, false, Toggle::None, std::nullopt},
        {"    Показать экран", true, false, Toggle::None, TrayCommand{Kind::ShowScreen, "D4"}},
        {"    Звук на ПК", true, false, Toggle::Off, TrayCommand{Kind::ToggleAudio, "D4"}},
        {"    Веб-камера", true, false, Toggle::On, TrayCommand{Kind::ToggleWebcam, "D4"}},
        kSeparator, kSettings, kQuit}},
  };
  // `EXPECT_EQ` lets the remaining cases run after a failure, and `what` tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(shown(menu_model(c.rows)), c.items) << c.what;
}

TEST(MenuModel, EnglishLabelsKeepTheirIndent) {
  config::i18n::set_language("en", std::nullopt);
  const auto items = menu_model({row("A1", "Pixel 7", true, true, false)});
  // Put back before the first assertion, since a failing `ASSERT_EQ` returns at once and would
  // leave English set for later tests.
  config::i18n::set_language("ru", std::nullopt);
  // The header, three items for the full phone, the separator, settings and quit. With no link
  // there is no send or find item, which puts settings at index 5.
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0].label, "Pixel 7 — full mode");
  EXPECT_EQ(items[1].label, "    Show screen");
  EXPECT_EQ(items[5].label, "Settings…");
}

// Being reachable is what counts: Galaxy is listed without full mode, and a list of offline phones
// reads the same as an empty one.
TEST(Tooltip, ReachablePhonesInRowOrder) {
  config::i18n::set_language("ru", std::nullopt);
  EXPECT_EQ(tooltip_text({}), "Нет подключённых телефонов");
  EXPECT_EQ(tooltip_text({row("a", "Old", false, false, false)}), "Нет подключённых телефонов");
  EXPECT_EQ(tooltip_text({row("a", "Pixel", true, true, false), row("b", "Old", false, false, false),
                          row("c", "Galaxy", true, false, true)}),
            "Подключено: Pixel, Galaxy");
}

TEST(ItemProperties, SeparatorAloneToggleAsInt32AndNoOtherKeys) {
  config::i18n::set_language("ru", std::nullopt);
  const auto items = menu_model({row("A1", "Pixel 7", true, true, false, true)});
  // The header, "Звук на ПК" (on), the separator.
  const std::vector<std::pair<std::size_t, std::string>> cases{
      {0, "{'label': <'Pixel 7 — полный режим'>, 'enabled': <false>}"},
      {2, "{'label': <'    Звук на ПК'>, 'enabled': <true>, 'toggle-type': <'checkmark'>, 'toggle-state': <1>}"},
      {4, "{'type': <'separator'>}"},
  };
  for (const auto& [index, want] : cases) {
    const auto props = item_properties(items[index]);
    EXPECT_EQ(props.get_type_string(), "a{sv}");
    // The text form also fixes the order of the keys. With type annotations on, an int32 prints
    // bare, as in `<1>`, while another integer type would carry its name.
    gchar* text = g_variant_print(const_cast<GVariant*>(props.gobj()), TRUE);
    EXPECT_EQ(std::string(text), want) << index;
    g_free(text);
  }
  // Hosts read the state as a 32-bit integer and ignore it in any other type.
  GVariant* state = g_variant_lookup_value(const_cast<GVariant*>(item_properties(items[2]).gobj()), "toggle-state",
                                           nullptr);
  ASSERT_NE(state, nullptr);
  EXPECT_STREQ(g_variant_get_type_string(state), "i");
  // The lookup returned a reference of its own, so the value outlived the temporary dictionary and
  // must be released here.
  g_variant_unref(state);
}

// ---- menu ids ----

std::vector<std::int32_t> ids_of(MenuIds& ids, const std::vector<MenuItem>& items) {
  // New ids are handed out in the order of the calls, so the expected numbers below depend on
  // asking from the top of the menu down.
  std::vector<std::int32_t> out;
  for (const auto& item : items) out.push_back(ids.id_for(item));
  return out;
}

TEST(MenuIds, AnIdKeepsItsItemAcrossRebuildsAndIsNeverReused) {
  MenuIds ids;
  // No phones at first: the fixed items get 1 to 4.
  EXPECT_EQ(ids_of(ids, menu_model({})), (std::vector<std::int32_t>{1, 2, 3, 4}));

  // A phone arrives in front of the fixed items: they keep their ids, the phone's are new.
  const auto a_full = row("A", "Alpha", true, true, false);
  // Id 1 belonged to the "no phones" line, which is gone, and it is not given to another item.
  EXPECT_EQ(ids_of(ids, menu_model({a_full})), (std::vector<std::int32_t>{5, 6, 7, 8, 2, 3, 4}));

  // A second phone sorts first: what sat at a position before is another item now, so the
  // position must not be the id.
  const auto b_link = row("B", "Beta", true, false, true);
  const auto items = menu_model({b_link, a_full});
  const auto got = ids_of(ids, items);
  EXPECT_EQ(got, (std::vector<std::int32_t>{9, 10, 11, 12, 5, 6, 7, 8, 2, 3, 4}));
  // The numbers alone don't prove what an id stands for, so two of them are also tied to the
  // command of the item that holds them.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (got[i] == 6) {
      EXPECT_EQ(items[i].command, (TrayCommand{Kind::ShowScreen, "A"}));
    }
    if (got[i] == 4) {
      EXPECT_EQ(items[i].command, (TrayCommand{Kind::Quit, ""}));
    }
  }

  // Phone A leaves and comes back in basic mode: its old ids stay unused by anything else.
  const auto again = ids_of(ids, menu_model({row("A", "Alpha", true, false, false)}));
  // The header keeps 5 although the phone is no longer full. The offer of full mode is new for
  // this phone and gets 13, not the 10 of phone B's offer, which has the same label and command:
  // the phone is part of an item's identity.
  EXPECT_EQ(again, (std::vector<std::int32_t>{5, 13, 2, 3, 4}));
}

}  // namespace
}  // namespace tarnquill::tray
