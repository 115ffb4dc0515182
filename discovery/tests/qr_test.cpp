/*
 * Checks the way from random bytes to a QR code that a scanner can read. Scripted byte sources pin
 * down how characters are drawn, and fixed credentials give a grid that the terminal picture is
 * compared with cell by cell. Fresh credentials go through an external decoder and must come back
 * as the same payload. Both drawing tests first turn the printed picture back into cells.
 */
#include "discovery/qr.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

namespace {

using discovery::pairing::PAIRING_ALPHABET;

TEST(RandomString, RedrawsBytesThatWouldBiasTheChoice) {
  // 220 is the first byte that would map unevenly onto 55 characters.
  std::vector<std::uint8_t> bytes{255, 220, 0, 219, 54, 55, 110, 221};
  // Counts the bytes drawn. 255 and 220 are rejected, then 0, 219, 54, 55 and 110 give the indexes
  // 0, 54, 54, 0 and 0 modulo 55. That is seven draws for five characters, and 221 stays unread.
  std::size_t i = 0;
  auto text = discovery::pairing::random_string([&] { return bytes.at(i++); }, 5);
  std::string expected{PAIRING_ALPHABET[0], PAIRING_ALPHABET[54], PAIRING_ALPHABET[54], PAIRING_ALPHABET[0],
                       PAIRING_ALPHABET[0]};
  EXPECT_EQ(text, expected);
  EXPECT_EQ(i, 7u);
}

TEST(RandomString, EveryCharacterIsEquallyLikelyOverAllByteValues) {
  // Each accepted byte value once: each character must come out exactly four times.
  int next = 0;
  // Asking for 220 characters uses the bytes 0 to 219 once, and 220 / 55 = 4. If a byte in that
  // range were rejected, the source would run on and the counts would shift.
  auto text = discovery::pairing::random_string([&] { return static_cast<std::uint8_t>(next++ % 256); }, 220);
  for (char c : PAIRING_ALPHABET) EXPECT_EQ(std::count(text.begin(), text.end(), c), 4) << c;
}

TEST(QrCredentials, HaveTheirShapeAndOnlyAlphabetCharacters) {
  std::set<std::string> seen;
  for (int n = 0; n < 200; ++n) {
    auto c = discovery::pairing::qr_credentials();
    ASSERT_EQ(c.service_name.size(), 18u);
    ASSERT_TRUE(c.service_name.starts_with("tarnquill-"));
    ASSERT_EQ(c.password.size(), 12u);
    // The prefix "tarnquill-" is 10 characters long, so substr(10) leaves the 8 random ones.
    for (char ch : c.service_name.substr(10) + c.password)
      ASSERT_NE(PAIRING_ALPHABET.find(ch), std::string_view::npos) << ch;
    seen.insert(c.service_name + c.password);
    EXPECT_EQ(c.qr_text(), "WIFI:T:ADB;S:" + c.service_name + ";P:" + c.password + ";;");
    // 13 characters up to the name, 18 for the name, 3 for ";P:", 12 for the password and 2 at the
    // end make 48. The version expected in the grid test rests on this length.
    EXPECT_EQ(c.qr_text().size(), 48u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(QrModules, SmallestVersionAtLevelMWithFinderPatterns) {
  discovery::pairing::QrCredentials c{"tarnquill-abcdefgh", "ABCDEFGHJKLM"};
  auto grid = c.qr_matrix();
  // 48 bytes at level M outgrow version 3 (42 bytes): version 4, 33 modules.
  ASSERT_EQ(grid.width, 33);
  ASSERT_EQ(grid.modules.size(), 33u * 33u);
  int w = grid.width;
  // The corners and centres of the three finder patterns. With w = 33 the top right pattern covers
  // columns 26 to 32, so its centre is column 29, which is w - 4.
  for (auto [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, w - 1}, {3, 3}, {w - 4, 3}, {3, w - 4}})
    EXPECT_TRUE(grid.dark(x, y)) << x << "," << y;
  // Module (7, 7) lies in the light separator around the top left pattern. It catches a grid that
  // is dark throughout.
  EXPECT_FALSE(grid.dark(7, 7));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find('\n', start);
    // On the last line end is npos; end - start is then a huge count, which substr cuts to the
    // rest of the text. A final newline would yield one more, empty line.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// The picture's cells as lit (true) or unlit, two rows per line.
std::vector<std::vector<bool>> cells_of(const std::string& picture) {
  std::vector<std::vector<bool>> rows;
  for (const auto& line : lines_of(picture)) {
    std::vector<bool> upper, lower;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        upper.push_back(false), lower.push_back(false), i += 1;
        continue;
      }
      // The block characters take 3 bytes in UTF-8 while a space takes 1, so the index moves by
      // bytes and one cell is added to each row per glyph.
      auto glyph = line.substr(i, 3);
      upper.push_back(glyph == "\u2588" || glyph == "\u2580");
      lower.push_back(glyph == "\u2588" || glyph == "\u2584");
      // EXPECT, because gtest's ASSERT macros need a function that returns void.
      EXPECT_TRUE(glyph == "\u2588" || glyph == "\u2580" || glyph == "\u2584") << "unexpected glyph";
      i += 3;
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

TEST(QrTerminal, DrawsTheInvertedGridInsideAQuietZone) {
  discovery::pairing::QrCredentials c{"tarnquill-abcdefgh", "ABCDEFGHJKLM"};
  auto grid = c.qr_matrix();
  auto picture = c.qr_terminal();
  // Four cells of quiet zone on either side: 33 + 8 = 41.
  const int w = grid.width, side = w + 8;
  EXPECT_FALSE(picture.ends_with("\n"));
  auto lines = lines_of(picture);
  // 41 rows at two per line need 21 lines, which have room for 42 rows.
  ASSERT_EQ(static_cast<int>(lines.size()), (w + 9) / 2);
  auto cells = cells_of(picture);
  for (auto& row : cells) ASSERT_EQ(static_cast<int>(row.size()), side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      bool inside = x >= 4 && y >= 4 && x < w + 4 && y < w + 4;
      bool expect_lit = inside ? !grid.dark(x - 4, y - 4) : true;
      ASSERT_EQ(cells[y][x], expect_lit) << x << "," << y;
    }
  // Row 41 is the spare lower half of the last line and must stay unlit. The last line therefore
  // consists of upper half blocks, without spaces or full blocks.
  for (bool lower : cells[side]) EXPECT_FALSE(lower);
  for (int n : {0, 1}) EXPECT_EQ(lines[n].find(' '), std::string::npos);
  EXPECT_EQ(lines.back().find("\u2588"), std::string::npos);
  EXPECT_EQ(lines.back().find(' '), std::string::npos);
}

// Returns what the command writes to standard output. A command that cannot be started gives an
// empty string, and the exit status is not looked at.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(QrTerminal, DecodesBackToThePayload) {
  auto c = discovery::pairing::qr_credentials();
  auto cells = cells_of(c.qr_terminal());
  // Lit cells are the terminal's light text on a dark background.
  constexpr int SCALE = 6;
  const int side = static_cast<int>(cells[0].size());
  auto path = std::filesystem::temp_directory_path() / ("tq-qr-" + std::to_string(getpid()) + ".pgm");
  {
    // The block closes the stream, and so flushes it, before the decoder opens the file.
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << side * SCALE << " " << cells.size() * SCALE << "\n255\n";
    for (const auto& row : cells)
      for (int r = 0; r < SCALE; ++r)
        for (bool lit : row)
          for (int s = 0; s < SCALE; ++s) out.put(static_cast<char>(lit ? 255 : 0));
  }
  // Needs zbarimg on the machine; without it nothing reaches standard output and the comparison
  // fails. All symbologies are switched off first and QR is switched on again.
  auto decoded = run("zbarimg --quiet --raw -Sdisable -Sqrcode.enable " + path.string() + " 2>/dev/null");
  std::filesystem::remove(path);
  if (decoded.ends_with('\n')) decoded.pop_back();
  EXPECT_EQ(decoded, c.qr_text());
}

}  // namespace
