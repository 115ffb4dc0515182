/*
 * Runs the installed adb program to start a server on a port of its own and to stop it again. The
 * constructor settles the program's path and a port, then retries with new ports until a start
 * succeeds; the destructor sends the kill to that same port with that same program. `run_adb` is
 * the single way in which adb is launched, and it blocks until the command ends.
 */
#include "test_support/real_adb_server.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

// Binding to port 0 makes the system choose. The acceptor closes on return, so the port is not
// reserved and the caller must cope with losing it.
std::uint16_t free_port() {
  boost::asio::io_context io;
  for (;;) {
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto port = a.local_endpoint().port();
    if (port != 5037 && (port < 5555 || port > 5585)) return port;
  }
}

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // An empty PATH entry means the current directory: "/usr/bin::/bin" tries /usr/bin/adb, ./adb,
    // then /bin/adb.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

int run_adb(const std::vector<std::string>& args, const std::string& program) {
  std::vector<char*> argv;
  std::string argv0 = program;
  argv.push_back(argv0.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int e = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) throw std::runtime_error(fmt::format("cannot run adb: {}", e));
  int status = 0;
  waitpid(pid, &status, 0);
  // This is waitpid's raw status, not the exit code: exit code 1 comes back as 256 on Linux.
  // Compare it with 0 only.
  return status;
}

RealAdbServer::RealAdbServer() : program_(find_on_path("adb")), port_(free_port()) {
  // adb fails to start when another adb creates its ~/.android in the same instant.
  if (const char* home = std::getenv("HOME"); home && *home) {
    std::error_code ignored;
    // The error_code form does not throw; if the directory cannot be made, the start below still
    // gets its try.
    std::filesystem::create_directories(std::filesystem::path(home) / ".android", ignored);
  }
  // The free port may be taken by another process before the server binds it: then another one.
  for (int attempt = 1; run_adb({"-P", std::to_string(port_), "start-server"}, program_) != 0; ++attempt) {
    // The start runs at most five times: four failures each pick a new port, the fifth throws.
    if (attempt == 5) throw std::runtime_error(fmt::format("adb -P {} start-server failed", port_));
    port_ = free_port();
  }
}

RealAdbServer::~RealAdbServer() { run_adb({"-P", std::to_string(port_), "kill-server"}, program_); }

boost::asio::ip::tcp::endpoint RealAdbServer::endpoint() const {
  return {boost::asio::ip::make_address_v4("127.0.0.1"), port_};
}

}  // namespace test_support
