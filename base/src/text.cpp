/*
 * Turns arbitrary bytes into text fit for logs and terminals, and splits or trims text at Unicode
 * white space. Most of it walks the input through valid_sequence(), which gives either the length
 * of a valid UTF-8 sequence or, through its out parameter, how many broken bytes to step over, so
 * each walk moves on by at least one byte. quoted() repairs its input with lossy_utf8() before
 * decoding it, while printable() and cut_for_log() look at single bytes and leave invalid ones in
 * place.
 */
#include "base/text.hpp"

#include <fmt/format.h>

namespace base {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `i`, or 0 when it is not valid. `*maximal`
// gets the length of the longest prefix that could still have become valid, so a
// broken sequence is replaced by one U+FFFD as a whole.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t* maximal) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  *maximal = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so they end in the last branch with stray
  // continuation bytes and F5 to FF.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // After E0 a byte below A0 would be an overlong form of something under U+0800; after ED a
    // byte above 9F would give a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // After F0 a byte below 90 would encode less than U+10000; after F4 a byte above 8F would go
    // past U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Text ending in E2 80 returns 0 here with *maximal at 2, so both bytes become one
    // replacement.
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    *maximal = k + 1;
  }
  return need + 1;
}

// Decodes the code point of a valid sequence of length n at i.
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (n) {
    case 1: return b(i);
    // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
}

bool is_space(char32_t c) {
  // Unicode's White_Space set: a no-break space (U+00A0) separates words too, a zero-width space
  // (U+200B) does not.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Characters that would hide or rearrange text on a terminal.
bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

// Walks the code points of valid UTF-8 text.
template <class F>
void for_each_char(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t maximal;
    std::size_t n = valid_sequence(s, i, &maximal);
    if (n == 0) n = maximal;
    f(decode(s, i, n), s.substr(i, n));
    i += n;
  }
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // The result is never shorter than the input, since one to three broken bytes become three, but
  // it may outgrow this.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t maximal;
    const std::size_t n = valid_sequence(bytes, i, &maximal);
    if (n == 0) {
      out += kReplacement;
      i += maximal;
    } else {
      out += bytes.substr(i, n);
      i += n;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t maximal;
    const std::size_t n = valid_sequence(bytes, i, &maximal);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string quoted(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string out = "\"";
  for_each_char(valid, [&](char32_t c, std::string_view raw) {
    switch (c) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\t': out += "\\t"; return;
      case '\r': out += "\\r"; return;
      case '\n': out += "\\n"; return;
      case 0: out += "\\0"; return;
      default: break;
    }
    if (needs_escape(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out += raw;
    }
  });
  out += '"';
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 controls (U+0080 to U+009F) include the one-character escape introducer.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A cut result holds at most max_bytes with the mark included, except that a max_bytes below 3
// still gives the three-byte mark.
std::string cut_for_log(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  constexpr std::string_view kMark = "\xE2\x80\xA6";
  std::size_t end = max_bytes > kMark.size() ? max_bytes - kMark.size() : 0;
  // Back to the first byte of the character the cut falls in; longer runs of continuation
  // bytes are no character, and the log shows them as U+FFFD wherever they are cut.
  const auto continues = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // end is below text.size(), so text[end] exists. With max_bytes 8, end is 5; if byte 5 is the
  // second half of a two-byte character, back goes to 4 and the result has 7 bytes.
  std::size_t back = end;
  while (back > 0 && end - back < 3 && continues(back)) --back;
  if (!continues(back)) end = back;
  std::string out(text.substr(0, end));
  out += kMark;
  return out;
}

std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // The cast keeps bytes above 127 from printing as negative where char is signed: FF gives 255.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += ']';
  return out;
}

// The words are views into text and must not outlive it. Leading, trailing and repeated white
// space gives no empty words.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t maximal;
    std::size_t n = valid_sequence(text, i, &maximal);
    // Broken bytes are never space, so they stay part of the word around them; the check on n also
    // keeps decode() off them.
    const bool space = n != 0 && is_space(decode(text, i, n));
    if (n == 0) n = maximal;
    if (space) {
      if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i += n;
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string_view trim(std::string_view text) {
  // first at text.size() means no character to keep has been seen; last is one past the latest
  // one, so inner white space stays.
  std::size_t first = text.size(), last = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t maximal;
    std::size_t n = valid_sequence(text, i, &maximal);
    const bool space = n != 0 && is_space(decode(text, i, n));
    if (n == 0) n = maximal;
    if (!space) {
      if (first == text.size()) first = i;
      last = i + n;
    }
    i += n;
  }
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, last - first);
}

}  // namespace base
