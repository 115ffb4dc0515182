#include "core/clipboard.hpp"

#include "base/process.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

namespace core::clipboard {

using base::process::Output;

std::optional<std::string> read_pc() {
  // One byte more than a text may have shows an oversized clipboard without reading it all.
  auto ran = base::process::run({"wl-paste", "--no-newline"},
                                {.limit = TOOL_LIMIT, .err = Output::Discard, .max_out = MAX_TEXT});
  if (!ran || ran->status != 0 || ran->truncated) return std::nullopt;
  if (!base::is_valid_utf8(ran->out)) return std::nullopt;
  return std::move(ran->out);
}

base::Result<void, IoError> write_pc(const std::string& text) {
  // Its messages go to our own outputs, also from the wl-copy that stays to serve the text.
  auto ran = base::process::run(
      {"wl-copy"}, {.limit = TOOL_LIMIT, .out = Output::Inherit, .err = Output::Inherit, .input = text});
  if (!ran) return base::unexpected(IoError{fmt::format("wl-copy: {} (install wl-clipboard)", ran.error().message())});
  if (ran->input_error) return base::unexpected(IoError{ran->input_error.message()});
  if (ran->timed_out) {
    return base::unexpected(IoError{fmt::format("wl-copy: no answer within {} s, stopped it", TOOL_LIMIT.count())});
  }
  return {};
}

std::optional<std::string> WaylandClipboard::read() { return read_pc(); }

base::Result<void, IoError> WaylandClipboard::write(const std::string& text) { return write_pc(text); }

}  // namespace core::clipboard
