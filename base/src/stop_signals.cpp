/*
 * Catches stop signals from hold() on and keeps the first in one atomic. release() sends it again
 * to whatever handler is then installed; end_if_held() restores the default action first, so it
 * ends the process.
 */
#include "base/stop_signals.hpp"

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace base::stop_signals {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> held{0};

extern "C" void keep(int number) {
  int none = 0;
  // Fills only an empty slot: after SIGINT, a later SIGTERM is dropped.
  held.compare_exchange_strong(none, number);
}

}  // namespace

void hold() {
  struct sigaction action {};
  action.sa_handler = keep;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : kSignals) sigaction(number, &action, nullptr);
}

void release() {
  if (const int number = held.exchange(0); number != 0) kill(getpid(), number);
}

void end_if_held() {
  const int number = held.exchange(0);
  if (number == 0) return;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(number, &action, nullptr);
  kill(getpid(), number);
}

}  // namespace base::stop_signals
