#pragma once
// Real sound peers for the audio bridges: a private PulseAudio server with a null sink, a
// recorder on one of its sources, and an emulator phone whose media sockets are forwarded
// through a private adb server.
#include "test_support/processes.hpp"
#include "test_support/real_adb_server.hpp"
#include "test_support/temp_dir.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mirror_test {

// A child started with `argv` (from PATH) and `env` added, its standard output to `out`
// (or /dev/null), stopped with SIGKILL by its process id.
class Child {
public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, const std::string& out = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  void kill_and_wait();

private:
  pid_t pid_ = -1;
};

// PulseAudio with module-native-protocol-unix and the null sink "out"; PULSE_SERVER points at it
// while it lives.
class PulseServer {
public:
  PulseServer();
  ~PulseServer();
  Child& process() { return *server_; }

private:
  test_support::TempDir tmp_{"tq-pulse"};
  std::string dir_ = tmp_.path();
  std::unique_ptr<Child> server_;
};

// The real pactl with `args`; the exit status and standard output.
test_support::RunResult pactl(const std::vector<std::string>& args);

// parec recording `device` as 48 kHz stereo s16le.
class Recorder {
public:
  explicit Recorder(const std::string& device);
  ~Recorder();
  // Waits until `frames` frames follow the first loud sample and the `skip` frames after it, then
  // gives their left channel; empty when they did not come.
  std::vector<std::int16_t> after_first_sound(std::size_t skip, std::size_t frames);
  // A second of sound from 100 ms after the first loud sample.
  std::vector<std::int16_t> tone_second() { return after_first_sound(4800, 48000); }

private:
  std::string file_;
  std::unique_ptr<Child> parec_;
};

struct ToneCheck {
  int crossings = 0;   // upward zero crossings in one second
  int longest_gap = 0; // the longest run of quiet frames, in frames
};
ToneCheck check_tone(const std::vector<std::int16_t>& left);

// The emulator phone with its server running, attached to a private adb server.
class EmulatorPhone {
public:
  explicit EmulatorPhone(const std::string& serial, const std::vector<std::string>& extra = {});
  // A local port forwarded to the phone's abstract socket `name`.
  std::uint16_t forward(const std::string& name);

private:
  std::string serial_;
  std::unique_ptr<test_support::RealAdbServer> adb_;
  std::unique_ptr<test_support::Process> phone_;
  std::string adb_serial_;
};

}  // namespace mirror_test
