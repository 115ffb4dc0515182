/*
 * Sets the process-wide log filter and a line sink for its own lifetime, then goes back to no sink
 * and the info filter, whatever was set before.
 */
#pragma once
// Collects the log lines written while it lives, from any thread.
#include "base/log.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace test_support {

class LogCapture {
public:
  explicit LogCapture(const char* filter) {
    base::log::init(*base::log::Filter::parse(filter), false);
    base::log::set_line_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    // The sink holds `this`, so it goes before the members are destroyed.
    base::log::set_line_sink({});
    base::log::init(base::log::Filter::info(), false);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines holding `text`.
  std::vector<std::string> matching(std::string_view text) const {
    std::vector<std::string> out;
    // Searches a copy, so the mutex isn't held meanwhile.
    for (auto& l : lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace test_support
