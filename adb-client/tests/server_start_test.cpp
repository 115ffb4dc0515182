// Starting the adb server when none answers. Connection attempts are counted at the
// system call: this binary's own `connect` passes every call on to the C library's and
// counts those aimed at the watched port.
#include "adb_client/client.hpp"

#include "exit_status.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/real_adb_server.hpp"
#include "base/runtime.hpp"
#include "test_support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {
// Atomic because the runtime's worker threads may be inside `connect` while the test thread sets
// the port or reads the count.
std::atomic<int> watched_port{0};
std::atomic<int> attempts{0};
}  // namespace

// C linkage gives this function the same symbol name as the C library's, and the dynamic linker
// finds the executable's definition first. Calls made by child processes are not counted, since
// they run their own programs.
extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  using Connect = int (*)(int, const struct sockaddr*, socklen_t);
  // RTLD_NEXT looks up the definition after this one; a plain lookup could find this function
  // again and recurse without end. The static is initialised once, even with several threads
  // calling.
  static const auto next = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  // The port is stored in network byte order, so it is converted before the comparison.
  if (addr && addr->sa_family == AF_INET &&
      ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port) == watched_port) {
    ++attempts;
  }
  if (addr && addr->sa_family == AF_INET6 &&
      ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port) == watched_port) {
    ++attempts;
  }
  // Counting happens before the call, so refused attempts are included.
  return next(fd, addr, len);
}

namespace {

using namespace adb_client;
using namespace test_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// A directory that stands in for PATH while the test runs, with an optional stub `adb`
// that records its arguments and then runs `body`.
class StubPath {
public:
  // Copies the value into a string, because the pointer from getenv need not stay valid once
  // setenv replaces the variable.
  StubPath() {
    saved_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  }
  ~StubPath() {
    setenv("PATH", saved_.c_str(), 1);
  }
  void install_adb(const std::string& body) {
    const fs::path script = dir_ / "adb";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" > \"${0%/*}/args\"\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  // Replaces PATH completely, so stub bodies can use only shell built-ins or absolute paths such
  // as /bin/sleep.
  void use() { setenv("PATH", dir_.c_str(), 1); }
  fs::path file(const char* name) const { return dir_ / name; }
  // The arguments the stub got, or nothing when it never ran.
  std::optional<std::string> args() const {
    std::ifstream in(dir_ / "args");
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    return line;
  }

private:
  // Must stay above `dir_`, which is initialised from it.
  test_support::TempDir tmp_{"tq-adb-stub"};
  fs::path dir_ = tmp_.path();
  std::string saved_;
};

class EnsureServer : public ::testing::Test {
protected:
  // Also zeroes the count, so that connections made before this call do not matter.
  void watch(std::uint16_t port) {
    watched_port = port;
    attempts = 0;
  }
  AdbResult<void> ensure(const AdbClient& client) { return rt.block_on(client.ensure_server()); }

  LogCapture log{"adb_client=trace"};
  StubPath path;
  base::Runtime rt{2};
};

// The stub is there to prove a negative: if the client started adb despite a running server, the
// arguments file would exist. The watch begins after the server is up, so only the client's own
// connection is counted.
TEST_F(EnsureServer, RunningServerIsOnlyConnectedToOnce) {
  RealAdbServer server;
  path.install_adb("exit 0");
  path.use();
  watch(server.port());
  EXPECT_TRUE(ensure(AdbClient(server.endpoint())));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(path.args(), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(EnsureServer, StartsTheServerWhenNoneAnswers) {
  const auto port = free_port();
  watch(port);
  const AdbClient client({asio::ip::make_address_v4("127.0.0.1"), port});
  const auto r = ensure(client);
  // Stops the started server before any assertion, so that a failing check cannot leave it
  // running.
  run_adb({"-P", std::to_string(port), "kill-server"});
  ASSERT_TRUE(r) << r.error().display();
  // One attempt that is refused and one after the start.
  EXPECT_EQ(attempts, 2);
  EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("INFO adb_client: adb server not running, starting it")));
}

// The directory is used without installing a stub, so PATH holds no `adb` at all.
TEST_F(EnsureServer, AdbMissingFromPath) {
  path.use();
  const AdbClient client({asio::ip::make_address_v4("127.0.0.1"), free_port()});
  const auto r = ensure(client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "adb: `adb` not found in PATH; install android-tools (platform-tools)");
}

struct StubCase {
  const char* name;
  const char* body;
  const char* expected;
};

void PrintTo(const StubCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from EnsureServer.
class FailingStart : public EnsureServer, public ::testing::WithParamInterface<StubCase> {};

TEST_P(FailingStart, ShowsHowTheProgramEnded) {
  path.install_adb(GetParam().body);
  path.use();
  const auto port = free_port();
  const auto r = ensure(AdbClient({asio::ip::make_address_v4("127.0.0.1"), port}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), GetParam().expected);
  EXPECT_EQ(path.args(), "-P " + std::to_string(port) + " start-server");
}

// `$$` is the shell's own process id, so the second stub dies from a signal instead of returning
// an exit code.
INSTANTIATE_TEST_SUITE_P(
    Stubs, FailingStart,
    ::testing::Values(StubCase{"ExitsWithOne", "exit 1", "adb: `adb start-server` exited with exit status: 1"},
                      StubCase{"Killed", "kill -9 $$", "adb: `adb start-server` exited with signal: 9 (SIGKILL)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnsureServer, HangingStartIsKilledAfterTheLimit) {
  // `exec` turns the shell into sleep under the same process id, so the id written to the file is
  // that of the process that hangs.
  path.install_adb("echo $$ > \"${0%/*}/pid\"; exec /bin/sleep 1000");
  path.use();
  const auto port = free_port();
  const AdbClient client({asio::ip::make_address_v4("127.0.0.1"), port});
  // A short limit is passed in so that the test waits 300 ms and not for the long sleep.
  const auto r = rt.block_on(client.ensure_server(std::chrono::milliseconds(300)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().get<AdbError::ServerUnavailable>());
  EXPECT_EQ(r.error().display(), "adb server is not reachable at 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"`adb start-server` did not finish within 20 s"});
  pid_t pid = 0;
  ASSERT_TRUE(std::ifstream(path.file("pid")) >> pid);
  // Gone entirely: a child killed but not reaped would still answer as a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Signal 0 delivers nothing and only asks whether the process exists; ESRCH says that it does
  // not.
  EXPECT_EQ(errno, ESRCH);
}

// The server it starts outlives us: a socket of ours without close-on-exec (Asio makes them so),
// say the link's listening one, must not stay open in it.
TEST_F(EnsureServer, TheStartedServerGetsNoDescriptorBeyondItsStandardStreams) {
  // Made with the plain system call and without SOCK_CLOEXEC, so a child would inherit it unless
  // the start code prevents that.
  const int ours = ::socket(AF_INET, SOCK_STREAM, 0);
  // Numbers 0 to 2 are the standard streams, which the child does have, so a lower number would
  // prove nothing. This also catches a failed call, which returns -1.
  ASSERT_GE(ours, 3);
  // `test` is built into the shell, so /proc/self is the stub itself and the check covers what the
  // started program really received.
  path.install_adb("test -e /proc/self/fd/" + std::to_string(ours) + " && echo open > \"${0%/*}/fd\" || echo closed > \"${0%/*}/fd\"");
  path.use();
  (void)ensure(AdbClient({asio::ip::make_address_v4("127.0.0.1"), free_port()}));
  ::close(ours);
  std::string seen;
  ASSERT_TRUE(std::ifstream(path.file("fd")) >> seen);
  EXPECT_EQ(seen, "closed");
}

TEST(ServerStartLimit, IsTwentySeconds) { EXPECT_EQ(AdbClient::kServerStartLimit, std::chrono::seconds(20)); }

struct QuietCase {
  const char* name;
  const char* address;
  const char* shown;  // the address as the error shows it
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class NothingListensAfterStart : public EnsureServer, public ::testing::WithParamInterface<QuietCase> {};

// The stub reports success but starts nothing. The client must then try once more and give up, so
// a retry loop would break the count of two. The stub gets only the port, for IPv6 as well.
TEST_P(NothingListensAfterStart, ServerUnavailableAfterExactlyTwoAttempts) {
  path.install_adb("exit 0");
  path.use();
  const auto port = free_port();
  watch(port);
  const auto r = ensure(AdbClient({asio::ip::make_address(GetParam().address), port}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().get<AdbError::ServerUnavailable>());
  EXPECT_EQ(r.error().display(), fmt::format("adb server is not reachable at {}:{}", GetParam().shown, port));
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(path.args(), "-P " + std::to_string(port) + " start-server");
}

INSTANTIATE_TEST_SUITE_P(Addresses, NothingListensAfterStart,
                         ::testing::Values(QuietCase{"IPv4", "127.0.0.1", "127.0.0.1"},
                                           QuietCase{"IPv6", "::1", "[::1]"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WaitCase {
  int status;
  const char* text;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.text; }

class WaitStatus : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitStatus, Describes) { EXPECT_EQ(describe_wait_status(GetParam().status), GetParam().text); }

// The numbers follow the Linux wait status layout: the exit code sits in the second byte, so 3 <<
// 8 (768) is exit status 3. The low seven bits hold the signal and 0x80 marks a core dump, so 11 |
// 0x80 (139) is signal 11 with a dump.
INSTANTIATE_TEST_SUITE_P(Cases, WaitStatus,
                         ::testing::Values(WaitCase{0, "exit status: 0"}, WaitCase{3 << 8, "exit status: 3"},
                                           WaitCase{9, "signal: 9 (SIGKILL)"},
                                           WaitCase{11 | 0x80, "signal: 11 (SIGSEGV) (core dumped)"}));

}  // namespace
