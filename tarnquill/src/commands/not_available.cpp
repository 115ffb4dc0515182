/*
 * Builds the error text that names a command this build cannot run yet.
 */
#include "commands/commands.hpp"

#include <fmt/format.h>

namespace tarnquill::main {

base::Error not_available(std::string_view command) {
  return base::Error(fmt::format("`{}` is not available in this build yet", command));
}

}  // namespace tarnquill::main
