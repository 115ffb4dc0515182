/*
 * Builds a network of namespaces for mDNS tests by running the mdns-net script, and runs avahi
 * publishers inside it. `start` has the script set the network up, then reads the namespace and
 * link names it left in the directory; the later methods pick those names by position. Publishers
 * are tracked by process id so that the destructor can stop them before the script takes the
 * network down. The gtest environment holds one such network for the whole test run.
 */
#include "test_support/mdns_net.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

extern char** environ;

namespace test_support {

namespace {

// TQ_SOURCE_DIR must be set, since a std::string cannot be built from a null pointer.
std::string script() { return std::string(std::getenv("TQ_SOURCE_DIR")) + "/testing/tools/mdns-net"; }

// `output`, when given, takes the program's standard output and error.
pid_t spawn(const std::vector<std::string>& argv, const std::string& output = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    // Appending lets several publishers share one log. The dup2 must come second, so that standard
    // error follows the already redirected output.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = -1;
  int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  // Death by a signal is reported as shells do: SIGTERM, 15, gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int run_program(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv);
  return pid < 0 ? -1 : wait_for(pid);
}

std::unique_ptr<MdnsNet> MdnsNet::start(std::string& why) {
  if (geteuid() != 0) {
    why = "network namespaces need root";
    return nullptr;
  }
  std::unique_ptr<MdnsNet> net;
  try {
    net.reset(new MdnsNet());
  } catch (const std::system_error&) {
    why = "no temporary directory";
    return nullptr;
  }
  // `net` already exists here, so when "up" fails its destructor runs "down" and clears what was
  // half made.
  if (run_program({script(), "up", net->dir_}) != 0) {
    why = "mdns-net up failed";
    return nullptr;
  }
  std::ifstream names(net->dir_ + "/names");
  for (std::string line; std::getline(names, line);) net->names_.push_back(line);
  return net;
}

MdnsNet::~MdnsNet() {
  // Publishers run inside a namespace, so they are stopped and reaped before it is taken down.
  for (pid_t pid : publishers_) {
    kill(pid, SIGTERM);
    wait_for(pid);
  }
  run_program({script(), "down", dir_});
}

pid_t MdnsNet::publish(const std::string& name, const std::string& type, std::uint16_t port) {
  pid_t pid = spawn({"ip", "netns", "exec", names_.at(1), "env", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_ + "/b/bus",
                     "avahi-publish", "-s", name, type, std::to_string(port)},
                dir_ + "/publish.log");
  if (pid > 0) publishers_.push_back(pid);
  return pid;
}

// `publisher` must be a positive id from `publish`, never its -1, which kill() takes as every
// process it may signal. Forgetting the id first keeps the destructor from signalling it again.
void MdnsNet::withdraw(pid_t publisher) {
  std::erase(publishers_, publisher);
  kill(publisher, SIGTERM);
  wait_for(publisher);
}

void MdnsNet::set_link_a(int which, bool up) {
  run_program({"ip", "-n", names_.at(0), "link", "set", names_.at(which == 1 ? 2 : 3), up ? "up" : "down"});
}

void MdnsNetEnvironment::SetUp() {
  net = MdnsNet::start(why);
  if (net) setenv("DBUS_SYSTEM_BUS_ADDRESS", net->bus_a().c_str(), 1);
}

void MdnsNetEnvironment::TearDown() { net.reset(); }

MdnsNetEnvironment* mdns_net_environment() {
  // gtest owns the environment once added; the static makes repeated calls register it only once.
  static auto* const environment =
      static_cast<MdnsNetEnvironment*>(testing::AddGlobalTestEnvironment(new MdnsNetEnvironment));
  return environment;
}

void MdnsNet::stop_avahi_a() { run_program({script(), "avahi-stop", dir_, "a"}); }

void MdnsNet::start_avahi_a() { run_program({script(), "avahi-start", dir_, "a"}); }

}  // namespace test_support
