#pragma once
// The TOML reader recurses once per part of a key (table header, dotted key, inline table),
// so a key of thousands of parts overflows the stack before any error comes back. A cheap
// scan of the text finds such a key first.
#include <cstddef>
#include <optional>
#include <string_view>

namespace config {

// The most parts a key may have from the top of the document: those of its table header,
// of the keys holding the inline tables around it, and of its own dotted key.
inline constexpr std::size_t max_key_depth = 64;

// The first key part beyond the limit, as a byte range of the text.
struct DeepKey {
  std::size_t offset;
  std::size_t size;
};

// Understands enough TOML to count key parts: strings, comments, headers, dotted keys,
// arrays and inline tables. Values nested in arrays add no key part; the reader itself
// bounds how deep values nest. Past a syntax error the count may be off, which is harmless:
// the reader stops at that error.
std::optional<DeepKey> find_deep_key(std::string_view text, std::size_t limit = max_key_depth);

}  // namespace config
