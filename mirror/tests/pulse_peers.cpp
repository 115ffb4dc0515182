/*
 * Runs the outside programs that the audio tests talk to and reduces recorded sound to numbers a
 * test can compare. Child spawns one process and kills and reaps it at the end; PulseServer and
 * Recorder each own one. PulseServer and EmulatorPhone also change environment variables of the
 * test process, which children started later inherit, so a Recorder reaches the private server
 * only if the PulseServer was made first. Samples flow from parec's output file through Recorder
 * into check_tone.
 */
#include "pulse_peers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace mirror_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  // The pointer arrays borrow the characters held by env_text and args, so neither vector may
  // change until posix_spawnp has returned. A null pointer ends each array.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  // These actions run in the child, so the test process keeps its own standard streams.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Returns an error number instead of setting errno. A name without a slash is looked up on PATH.
  const int rc = posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() { kill_and_wait(); }

void Child::signal(int sig) const {
  // The guard matters: kill with -1 would signal every process this user may signal, and 0 the
  // whole process group.
  if (pid_ > 0) ::kill(pid_, sig);
}

void Child::kill_and_wait() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGKILL);
  // Reaping frees the process id for reuse, so pid_ goes back to -1 and a second call, or the
  // destructor, does nothing.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

test_support::RunResult pactl(const std::vector<std::string>& args) {
  // Past any stub a test puts on PATH.
  std::vector<std::string> argv{"/usr/bin/pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run(argv);
}

PulseServer::PulseServer() {
  const std::string socket = dir_ + "/native";
  server_ = std::make_unique<Child>(
      std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                               "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                               "--load=module-null-sink sink_name=out"},
      std::vector<std::string>{"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "PULSE_RUNTIME_PATH=" + dir_,
                               "PULSE_STATE_PATH=" + dir_, "DBUS_SESSION_BUS_ADDRESS=disabled:"});
  // Set before the first pactl run, which inherits it and so asks the private server.
  setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  // Polls until the server answers, with up to 200 pauses of 50 ms, ten seconds of sleep. If it
  // never does, the throw destroys server_, which kills the process.
  for (int i = 0; i < 200; ++i) {
    if (pactl({"info"}).status == 0) return;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("pulseaudio did not answer");
}

PulseServer::~PulseServer() {
  server_.reset();
  unsetenv("PULSE_SERVER");
}

Recorder::Recorder(const std::string& device) {
  char tmpl[] = "/tmp/tq-parec-XXXXXX";
  // mkstemp creates the file under a unique name; the descriptor is closed at once because Child
  // opens the file again by name.
  const int fd = mkstemp(tmpl);
  close(fd);
  file_ = tmpl;
  parec_ = std::make_unique<Child>(
      std::vector<std::string>{"parec", "-d", device, "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                               "--latency-msec=20"},
      std::vector<std::string>{}, file_);
}

Recorder::~Recorder() {
  // The recorder is stopped first, so nothing writes to the file while it is removed. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  parec_.reset();
  std::error_code ec;
  fs::remove(file_, ec);
}

std::vector<std::int16_t> Recorder::after_first_sound(std::size_t skip, std::size_t frames) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(file_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> left;
    // A frame is four bytes, left sample first and low byte first: 0x34 0x12 gives 0x1234. An
    // incomplete frame at the end is left for the next read of the growing file.
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
      left.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                               (static_cast<std::uint8_t>(bytes[at + 1]) << 8)));
    }
    std::size_t first = 0;
    while (first < left.size() && std::abs(left[first]) < 2000) ++first;
    first += skip;
    // With no loud sample yet, first is left.size() plus skip and the test fails for a positive
    // frames. For skip 4800 and frames 48000, 52800 frames are needed from the first loud one.
    if (left.size() >= first + frames) {
      return std::vector<std::int16_t>(left.begin() + static_cast<long>(first),
                                       left.begin() + static_cast<long>(first + frames));
    }
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

ToneCheck check_tone(const std::vector<std::int16_t>& left) {
  ToneCheck check;
  int quiet = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    // Counts one crossing per cycle: -5, 0, 5 adds one, at the step from -5 to 0.
    if (i > 0 && left[i - 1] < 0 && left[i] >= 0) ++check.crossings;
    quiet = std::abs(left[i]) < 400 ? quiet + 1 : 0;
    check.longest_gap = std::max(check.longest_gap, quiet);
  }
  return check;
}

EmulatorPhone::EmulatorPhone(const std::string& serial, const std::vector<std::string>& extra) : serial_(serial) {
  adb_ = std::make_unique<test_support::RealAdbServer>();
  setenv("ADB_SERVER_SOCKET", ("tcp:127.0.0.1:" + std::to_string(adb_->port())).c_str(), 1);
  std::vector<std::string> argv{"/usr/bin/python3", std::string(std::getenv("TQ_SOURCE_DIR")) + "/testing/phone-emulator",
                                "--serial", serial, "--server", "t1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  phone_ = std::make_unique<test_support::Process>(argv);
  const auto line = phone_->read_line(30s);
  if (!line || line->find(" attached as ") == std::string::npos) throw std::runtime_error("the emulator did not attach");
  // 13 is the length of " attached as ". From "X attached as emu-1; ready" this takes "emu-1";
  // without a semicolon the rest of the line is taken.
  const auto at = line->find(" attached as ") + 13;
  adb_serial_ = line->substr(at, line->find(';', at) - at);
}

std::uint16_t EmulatorPhone::forward(const std::string& name) {
  // Port 0 lets adb choose a free local port, which it prints; stoi ignores the newline after it.
  const auto out = test_support::run({"adb", "-P", std::to_string(adb_->port()), "-s", adb_serial_, "forward", "tcp:0",
                                      "localabstract:" + name});
  if (out.status != 0) throw std::runtime_error("adb forward failed: " + out.out);
  return static_cast<std::uint16_t>(std::stoi(out.out));
}

}  // namespace mirror_test
