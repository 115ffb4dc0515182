// libFuzzer target: the companion app's replies to "am broadcast" (the value in data="...") and
// the phone identity inside one ("id|name").
#include "core/companion.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace core::companion;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const auto value = parse_broadcast_data(reply);
  if (value) {
    // The value of the first data="...", whole and without its closing quote.
    require(value->find('"') == std::string::npos);
    require(reply.find("data=\"" + *value + "\"") == reply.find("data=\""));
  } else {
    const auto at = reply.find("data=\"");
    require(at == std::string_view::npos || reply.find('"', at + 6) == std::string_view::npos);
  }
  // The reply itself as the value: the id is everything before the first "|", never empty.
  if (const auto identity = parse_identity(reply)) {
    require(!identity->id.empty() && identity->id.find('|') == std::string::npos);
    require(identity->id + "|" + identity->name == reply);
  } else {
    require(reply.find('|') == std::string_view::npos || reply.starts_with('|'));
  }
  return 0;
}
