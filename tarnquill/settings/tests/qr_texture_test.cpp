// The QR code image of the add-phone dialogs, read back from the GDK texture pixel by pixel.
#include "settings/pairing_dialogs.hpp"

#include <gdk/gdk.h>
#include <gtkmm/init.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnquill::settings {
namespace {

using discovery::pairing::QrModules;

// The texture as rows of '#' (opaque black) and '.' (opaque white); '?' for any other pixel.
std::vector<std::string> picture(const Glib::RefPtr<Gdk::Texture>& texture) {
  const int width = texture->get_width();
  const int height = texture->get_height();
  // Downloads as cairo's native ARGB32; opaque pixels are the same premultiplied or not.
  std::vector<guchar> bytes(static_cast<std::size_t>(width * height * 4));
  gdk_texture_download(texture->gobj(), bytes.data(), static_cast<gsize>(width) * 4);
  std::vector<std::string> rows;
  for (int y = 0; y < height; ++y) {
    std::string row;
    for (int x = 0; x < width; ++x) {
      const guint32 pixel = *reinterpret_cast<const guint32*>(&bytes[static_cast<std::size_t>((y * width + x) * 4)]);
      row += pixel == 0xFF000000u ? '#' : pixel == 0xFFFFFFFFu ? '.' : '?';
    }
    rows.push_back(row);
  }
  return rows;
}

struct Case {
  const char* name;
  QrModules grid;
  int scale;
  std::vector<std::string> expected;
};

class QrTexture : public testing::Test {
protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
};

TEST_F(QrTexture, ModulesAreDrawnRowByRowInsideAFourModuleQuietZone) {
  const Case cases[] = {
      // Row-major: the second module is the top row's right one, not the left column's lower one.
      {"two by two, top row dark, one pixel per module",
       {2, {true, true, false, false}},
       1,
       {"..........", "..........", "..........", "..........", "....##....", "..........", "..........",
        "..........", "..........", ".........."}},
      {"three by three, only the bottom-left module dark",
       {3, {false, false, false, false, false, false, true, false, false}},
       1,
       {"...........", "...........", "...........", "...........", "...........", "...........",
        "....#......", "...........", "...........", "...........", "..........."}},
      {"one dark module, three pixels each",
       {1, {true}},
       3,
       {"...........................", "...........................", "...........................",
        "...........................", "...........................", "...........................",
        "...........................", "...........................", "...........................",
        "...........................", "...........................", "...........................",
        "............###............", "............###............", "............###............",
        "...........................", "...........................", "...........................",
        "...........................", "...........................", "...........................",
        "...........................", "...........................", "...........................",
        "...........................", "...........................", "..........................."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(picture(qr_texture(c.grid, c.scale)), c.expected);
  }
}

TEST_F(QrTexture, ThePairingCodesAreTheirGridPlusTheQuietZoneAtTheirScale) {
  const auto grid = discovery::pairing::qr_credentials().qr_matrix();
  for (const int scale : {5, 6}) {
    SCOPED_TRACE(scale);
    const auto rows = picture(qr_texture(grid, scale));
    const auto side = static_cast<std::size_t>((grid.width + 8) * scale);
    ASSERT_EQ(rows.size(), side);
    ASSERT_EQ(rows[0].size(), side);
    // The finder patterns' corners sit just inside the quiet zone.
    const std::size_t edge = 4 * static_cast<std::size_t>(scale);
    const std::size_t far = side - edge - 1;
    EXPECT_EQ(rows[edge][edge], '#');
    EXPECT_EQ(rows[edge][far], '#');
    EXPECT_EQ(rows[far][edge], '#');
    // And the quiet zone is white right up to them.
    EXPECT_EQ(rows[edge - 1][edge], '.');
    EXPECT_EQ(rows[edge][edge - 1], '.');
    EXPECT_EQ(rows[far + 1][edge], '.');
    EXPECT_EQ(rows[edge][far + 1], '.');
  }
}

}  // namespace
}  // namespace tarnquill::settings
