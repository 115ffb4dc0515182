// libFuzzer target: the names phone send with their files. The name we create is never a path,
// never hidden, valid UTF-8 within the length caps, and a name cut for length keeps a short
// extension.
#include "base/text.hpp"
#include "phone_link/files.hpp"

#include <cstdlib>
#include <string_view>

namespace {

using namespace phone_link::files;

void require(bool holds) {
  if (!holds) std::abort();
}

std::size_t chars(std::string_view utf8) {
  std::size_t n = 0;
  for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Already a clean last path component, so only the length caps may change it.
bool clean(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\") == std::string_view::npos && base::is_valid_utf8(name) &&
         sanitize_chars(name) == name && base::trim(name) == name && !name.starts_with('.') &&
         chars(name) <= MAX_NAME_CHARS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::string safe = safe_file_name(name);
  require(!safe.empty());
  require(safe.find('/') == std::string::npos && safe.find('\0') == std::string::npos);
  require(!safe.starts_with('.'));
  require(base::is_valid_utf8(safe));
  require(safe.size() <= MAX_NAME_BYTES && chars(safe) <= MAX_NAME_CHARS);
  require(sanitize_chars(safe) == safe);
  if (clean(name)) {
    if (name.size() <= MAX_NAME_BYTES) {
      require(safe == name);
    } else if (const auto dot = name.rfind('.'); dot != std::string_view::npos && name.size() - dot <= 16) {
      require(safe.ends_with(name.substr(dot)));
      require(name.starts_with(safe.substr(0, safe.size() - (name.size() - dot))));
    }
  }
  return 0;
}
