#include "core/clipboard.hpp"

#include "child_process.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

namespace core::clipboard {

namespace {

using core::detail::ChildSpec;
using core::detail::run_child;

}  // namespace

std::optional<std::string> read_pc() {
  ChildSpec spec;
  spec.argv = {"wl-paste", "--no-newline"};
  spec.capture = true;
  spec.quiet = true;
  // One byte more than a text may have shows an oversized clipboard without reading it all.
  spec.max_output = MAX_TEXT;
  spec.limit = TOOL_LIMIT;
  auto outcome = run_child(spec);
  if (!outcome || outcome->exit_status != 0 || outcome->truncated) return std::nullopt;
  if (!base::is_valid_utf8(outcome->output)) return std::nullopt;
  return std::move(outcome->output);
}

base::Result<void, IoError> write_pc(const std::string& text) {
  ChildSpec spec;
  spec.argv = {"wl-copy"};
  spec.input = text;
  spec.limit = TOOL_LIMIT;
  auto outcome = run_child(spec);
  if (!outcome) {
    const auto& e = outcome.error();
    if (e.stage == core::detail::ChildError::Stage::Spawn) {
      return base::unexpected(IoError{fmt::format("wl-copy: {} (install wl-clipboard)", e.error.message())});
    }
    return base::unexpected(IoError{e.error.message()});
  }
  if (outcome->timed_out) {
    return base::unexpected(IoError{fmt::format("wl-copy: no answer within {} s, stopped it", TOOL_LIMIT.count())});
  }
  return {};
}

std::optional<std::string> WaylandClipboard::read() { return read_pc(); }

base::Result<void, IoError> WaylandClipboard::write(const std::string& text) { return write_pc(text); }

}  // namespace core::clipboard
