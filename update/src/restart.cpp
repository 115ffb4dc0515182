#include "update/install.hpp"

#include "process.hpp"

#include "base/process.hpp"
#include "base/text.hpp"
#include "config/i18n.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>

namespace update {

using config::i18n::trf;

namespace {

constexpr const char* kUnit = "tarnquill.service";

// Waits until the old daemon has ended (a zombie counts as ended: its parent may reap it late),
// so the new one does not find it still owning the bus name and hand over to it.
constexpr const char* kRestartScript = R"sh(while [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; do
  sleep 0.1
done
exec /usr/bin/tarnquill daemon
)sh";

// Every service passes INVOCATION_ID on, a terminal's included: it is ours only when the
// unit's own invocation carries it.
bool our_unit(const std::string& invocation) {
  const auto ran = base::process::run({"systemctl", "--user", "show", "--property=InvocationID", "--value", kUnit});
  return ran && ran->status == 0 && base::trim(ran->out) == invocation;
}

}  // namespace

base::Result<bool, std::string> restart_daemon(pid_t old) {
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation && *invocation && our_unit(invocation)) {
    // Queued, not waited for to the end: the restart stops this very process.
    const auto ran = base::process::run({"systemctl", "--user", "--no-block", "restart", kUnit});
    if (!ran) return base::unexpected(trf("перезапуск: {}", "systemctl: " + ran.error().message()));
    if (ran->status != 0) {
      const auto detail = process::last_line(ran->err);
      return base::unexpected(trf(
          "перезапуск: {}", detail ? *detail
                                   : fmt::format("systemctl: exit status {}",
                                                 ran->status ? std::to_string(*ran->status) : "signal")));
    }
    return false;
  }
  if (auto error =
          process::start_detached({"/bin/sh", "-c", kRestartScript, "tarnquill-restart", std::to_string(old)})) {
    return base::unexpected(trf("перезапуск: {}", *error));
  }
  return true;
}

base::Result<bool, std::string> restart_daemon() { return restart_daemon(::getpid()); }

}  // namespace update
