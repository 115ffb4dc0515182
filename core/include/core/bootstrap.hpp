#pragma once
// Bringing one phone to the state in which our own server of exactly the carried build runs
// and answers on its control socket, and the companion of exactly the carried build is set up.
// The phone's state is read first and only the needed steps run.
#include "adb_client/client.hpp"
#include "base/module_error.hpp"
#include "core/artifacts.hpp"
#include "base/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::bootstrap {

namespace asio = boost::asio;

inline constexpr std::string_view WORKDIR = "/data/local/tmp/tarnquill";
inline constexpr std::string_view SERVER_JAR_PATH = "/data/local/tmp/tarnquill/server.jar";
inline constexpr std::string_view SERVER_VERSION_PATH = "/data/local/tmp/tarnquill/version";
inline constexpr std::string_view COMPANION_APK_PATH = "/data/local/tmp/tarnquill/companion.apk";
inline constexpr std::string_view COMPANION_VERSION_PATH = "/data/local/tmp/tarnquill/companion.version";
inline constexpr std::string_view CONTROL_SOCKET = "localabstract:tarnquill";
inline constexpr std::string_view COMPANION_PACKAGE = "space.orvel.tarnquill.companion";
inline constexpr std::string_view SERVER_PROCESS = "tarnquill-srv";
inline constexpr std::string_view SERVER_MAIN_CLASS = "space.orvel.tarnquill.Main";

// Every probe sends this nonce; only our own server echoes it.
inline constexpr std::uint64_t PROBE_NONCE = 0x7471'7072'6f62'6531ULL;

// "0.1.0-" and the 64-bit FNV-1a hash of the bytes as 16 lowercase hex digits.
std::string payload_tag(std::span<const std::uint8_t> bytes);
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes);

struct RemoteState {
  std::optional<std::string> server_version;
  bool server_responding = false;
  bool companion_installed = false;
  std::optional<std::string> companion_version;

  std::string debug() const;
  bool operator==(const RemoteState&) const = default;
};

enum class Action { InstallCompanion, SetupCompanion, PushServer, StartServer };

std::string_view debug_text(Action action);
// "[PushServer, StartServer]"
std::string debug_text(const std::vector<Action>& plan);

// The command that prints what the phone has: both version files and the package path.
std::string remote_state_command();
RemoteState parse_remote_state(std::string_view text);
std::vector<Action> plan(const RemoteState& remote, std::string_view server_tag,
                         const std::optional<std::string>& companion_tag);

// The shell line that stops any earlier server and replaces the shell by a new one.
std::string start_command(std::string_view server_tag);

struct ErrorKinds {
  struct Adb {
    adb_client::AdbError error;
  };
  struct ServerDidNotStart {};
  using Variant = std::variant<Adb, ServerDidNotStart>;
};

class Error : public base::ModuleErrorBase<ErrorKinds> {
public:
  using ModuleErrorBase::ModuleErrorBase;
  static Error adb(adb_client::AdbError e) { return Error(Adb{std::move(e)}); }

  std::string display() const;
  std::vector<std::string> causes() const;
};

struct Bootstrapped {
  std::uint16_t port = 0;
  // The watcher of the server this bootstrap started; empty when a running server was kept.
  base::Task<void> server_task;
};

// The whole bootstrap. Every forward it made is removed again when it fails or is cancelled.
asio::awaitable<base::Result<Bootstrapped, Error>> run(const adb_client::AdbClient& adb, std::string_view serial,
                                                       const core::Artifacts& artifacts);

// At most 0.5 s: the version the server on the forwarded port reported before echoing our
// ping, or nothing.
asio::awaitable<std::optional<std::string>> probe_server(std::uint16_t port);
asio::awaitable<std::optional<std::string>> ping_server(std::uint16_t port);

// The longest piece of a server output line logged as one line; the rest follows as further
// lines, so a server printing without line ends cannot fill memory.
inline constexpr std::size_t kMaxServerLine = 64 * 1024;

// The next line of the server's output from the front of `buffer` (line end removed), a
// piece of at most kMaxServerLine bytes of a longer one, or nothing until more arrives.
// `ended`: no more output comes, so what is left is the last line.
std::optional<std::string> take_server_line(std::string& buffer, bool ended);

// Logs each line the started server prints, at target "phone", with control characters
// escaped and invalid UTF-8 replaced, until its output ends.
asio::awaitable<void> watch_server_output(asio::ip::tcp::socket stream);

}  // namespace core::bootstrap
