#pragma once
// Test tooling: child processes the fixtures start and stop by their own process id.
#include <glib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class Process {
public:
  // Starts `argv` (looked up on PATH); its standard output is readable line by line, and with
  // `input` its standard input is a pipe written by `write_line`.
  explicit Process(const std::vector<std::string>& argv, bool input = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool write_line(const std::string& line);

private:
  GPid pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs `argv` to its end.
RunResult run(const std::vector<std::string>& argv);

// A private session bus (dbus-daemon) for one test; its address goes into the environment.
class SessionBus {
public:
  SessionBus();
  const std::string& address() const { return address_; }

private:
  Process daemon_;
  std::string address_;
};

// An X server (Xvfb) on a free display; DISPLAY, GDK_BACKEND, GSK_RENDERER and GDK_DEBUG are set for it,
// and GTK's settings come from a private directory.
class XServer {
public:
  XServer(int width, int height);
  ~XServer();
  const std::string& display() const { return display_; }

private:
  // Held while the server picks its display (Xvfb starts of parallel tests, these and the Python
  // fixtures, take turns): two servers choosing at once can take each other's socket.
  int start_lock_;
  Process server_;
  std::string display_;
  std::string config_home_;
};

}  // namespace test_support
