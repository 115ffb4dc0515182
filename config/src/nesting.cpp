#include "nesting.hpp"

#include <vector>

namespace config {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Liberal on purpose: a character the reader refuses in a bare key ends the read there.
bool is_bare_key_char(char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '\n': case '.': case '=': case '[': case ']': case '{': case '}':
    case '"': case '\'': case '#': case ',':
      return false;
    default:
      return true;
  }
}

class Scanner {
public:
  Scanner(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

  std::optional<DeepKey> run() {
    std::size_t table_depth = 0;
    while (true) {
      skip_space(true);
      if (at_end()) return std::nullopt;
      std::size_t depth = 0;
      if (peek() == '[') {
        pos_ += peek(1) == '[' ? 2 : 1;
        if (auto deep = key(0, depth)) return deep;
        table_depth = depth;
      } else {
        if (auto deep = key(table_depth, depth)) return deep;
        skip_blanks();
        if (peek() == '=') {
          ++pos_;
          if (auto deep = value(depth)) return deep;
        }
      }
      skip_line();
    }
  }

private:
  enum class Next { Value, Element, Key, After };
  struct Open {
    bool array;  // else an inline table
    std::size_t depth;  // of the key holding it
  };

  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  void skip_blanks() {
    while (is_blank(peek())) ++pos_;
  }
  void skip_line() {
    while (!at_end() && peek() != '\n') ++pos_;
  }
  // Blanks and comments, and line ends where the grammar allows them.
  void skip_space(bool newlines) {
    while (!at_end()) {
      const char c = peek();
      if (is_blank(c) || (newlines && (c == '\n' || c == '\r'))) ++pos_;
      else if (c == '#') skip_line();
      else return;
    }
  }

  // At a quote: any of the four kinds of string.
  void skip_string() {
    const char quote = peek();
    const bool escapes = quote == '"';
    if (peek(1) == quote && peek(2) == quote) {
      pos_ += 3;
      while (!at_end()) {
        if (escapes && peek() == '\\') {
          pos_ += 2;
        } else if (peek() == quote && peek(1) == quote && peek(2) == quote) {
          pos_ += 3;
          // Up to two quotes just before the closing three belong to the text.
          for (int i = 0; i < 2 && peek() == quote; ++i) ++pos_;
          return;
        } else {
          ++pos_;
        }
      }
      return;
    }
    ++pos_;
    while (!at_end() && peek() != '\n') {
      if (escapes && peek() == '\\') {
        pos_ += 2;
      } else if (peek() == quote) {
        ++pos_;
        return;
      } else {
        ++pos_;
      }
    }
  }

  // A dotted key whose first part sits below `base` parts; `depth` ends as the key's depth.
  std::optional<DeepKey> key(std::size_t base, std::size_t& depth) {
    depth = base;
    while (true) {
      skip_blanks();
      const std::size_t start = pos_;
      if (peek() == '"' || peek() == '\'') {
        skip_string();
      } else {
        while (!at_end() && is_bare_key_char(peek())) ++pos_;
      }
      if (++depth > limit_) return DeepKey{start, pos_ - start};
      skip_blanks();
      if (peek() != '.') return std::nullopt;
      ++pos_;
    }
  }

  // A scalar value: up to whatever may follow a value.
  void scalar() {
    if (peek() == '"' || peek() == '\'') {
      skip_string();
      return;
    }
    // Date-times may hold a space, so only these end a scalar.
    while (!at_end()) {
      const char c = peek();
      if (c == ',' || c == ']' || c == '}' || c == '#' || c == '\n' || c == '\r') return;
      ++pos_;
    }
  }

  // The value of a key at `depth`, with the arrays and inline tables inside it, without
  // recursing.
  std::optional<DeepKey> value(std::size_t depth) {
    std::vector<Open> open;
    Next next = Next::Value;
    while (true) {
      switch (next) {
        case Next::Value:
          skip_blanks();
          if (peek() == '[') {
            ++pos_;
            open.push_back({true, depth});
            next = Next::Element;
          } else if (peek() == '{') {
            ++pos_;
            open.push_back({false, depth});
            next = Next::Key;
          } else {
            scalar();
            next = Next::After;
          }
          break;
        case Next::Element:
          skip_space(true);
          if (peek() == ']') {
            ++pos_;
            open.pop_back();
            next = Next::After;
          } else {
            depth = open.back().depth;
            next = Next::Value;
          }
          break;
        case Next::Key:
          skip_space(true);
          if (peek() == '}') {
            ++pos_;
            open.pop_back();
            next = Next::After;
          } else {
            if (auto deep = key(open.back().depth, depth)) return deep;
            skip_blanks();
            if (peek() == '=') ++pos_;
            next = Next::Value;
          }
          break;
        case Next::After:
          if (open.empty()) return std::nullopt;
          skip_space(true);
          if (at_end()) return std::nullopt;
          if (peek() == ',') {
            ++pos_;
            next = open.back().array ? Next::Element : Next::Key;
          } else if (peek() == ']' || peek() == '}') {
            ++pos_;
            open.pop_back();
          } else {
            // Not valid here, so the reader stops at it; stepping over it keeps the scan going.
            scalar();
          }
          break;
      }
    }
  }

  std::string_view text_;
  std::size_t limit_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<DeepKey> find_deep_key(std::string_view text, std::size_t limit) {
  return Scanner(text, limit).run();
}

}  // namespace config
