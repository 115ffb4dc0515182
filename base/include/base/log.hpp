#pragma once
// Logging: one target per module, a filter from TARNQUILL_LOG, lines on standard output
// with the event's named fields after the message.
//
//   static auto& log = base::log::target("adb_client");
//   TQ_TRACE(log, "adb request", base::log::kv("request", text));
//
// The macros evaluate the message and the fields only when the level is enabled.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace spdlog { class logger; }

namespace base::log {

enum class Level { Off, Error, Warn, Info, Debug, Trace };

struct Field {
  std::string_view key;
  std::string value;  // already in its printed form
};

std::string quote_field(std::string_view text);

// A named field; texts print in quoted form, other values as fmt prints them.
template <class T>
Field kv(std::string_view key, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {key, quote_field(std::string_view(value))};
  } else {
    return {key, fmt::format("{}", value)};
  }
}

class Target {
public:
  Target(std::string name, Level max);
  ~Target();
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  const std::string& name() const { return name_; }
  bool enabled(Level level) const;
  void write(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const;

private:
  friend void apply_filter();
  std::string name_;
  std::shared_ptr<spdlog::logger> logger_;
  std::atomic<Level> max_{Level::Info};
};

// Holds back a flood of lines that outsiders can cause: at most `lines` in each `period`. The
// first line let through after some were held back comes after one line with their count.
class Throttle {
public:
  explicit Throttle(unsigned lines = 5, std::chrono::steady_clock::duration period = std::chrono::seconds(1))
      : lines_(lines), period_(period) {}
  // Whether a line at `level` may go to `target` at `now`; writes the count line first when due.
  bool admit(const Target& target, Level level,
             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

private:
  const unsigned lines_;
  const std::chrono::steady_clock::duration period_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  unsigned written_ = 0;
  std::uint64_t dropped_ = 0;
};

// The target of that name; the reference stays valid for the life of the process.
Target& target(std::string_view name);

// A parsed filter: the directives of TARNQUILL_LOG ("info", "adb_client=trace,info").
class Filter {
public:
  static std::optional<Filter> parse(std::string_view directives);
  static Filter info();
  Level level_for(std::string_view target) const;

private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_;
};

// Installs the process-wide logging from TARNQUILL_LOG and NO_COLOR.
void init_from_env();
// Installs a filter and whether lines carry colours.
void init(Filter filter, bool colour);
// Sends every line to `sink` instead of standard output (tests); an empty function restores it.
void set_line_sink(std::function<void(std::string_view line)> sink);

// A program's own line on standard output, beside the log lines there: written with its newline
// in one piece, so a log line from another thread never lands inside it.
void print_line(std::string_view text);

void apply_filter();

}  // namespace base::log

#define TQ_LOG(tgt, lvl, msg, ...)                                  \
  do {                                                              \
    const ::base::log::Target& tq_log_target_ = (tgt);              \
    if (tq_log_target_.enabled(lvl))                                \
      tq_log_target_.write(lvl, msg, {__VA_ARGS__});                \
  } while (0)
// A line through a Throttle: dropped when the throttle holds it back.
#define TQ_LOG_THROTTLED(throttle, tgt, lvl, msg, ...)                   \
  do {                                                                  \
    const ::base::log::Target& tq_log_target_ = (tgt);                  \
    if (tq_log_target_.enabled(lvl) && (throttle).admit(tq_log_target_, lvl)) \
      tq_log_target_.write(lvl, msg, {__VA_ARGS__});                    \
  } while (0)
#define TQ_ERROR(tgt, msg, ...) TQ_LOG(tgt, ::base::log::Level::Error, msg __VA_OPT__(, ) __VA_ARGS__)
#define TQ_WARN(tgt, msg, ...) TQ_LOG(tgt, ::base::log::Level::Warn, msg __VA_OPT__(, ) __VA_ARGS__)
#define TQ_INFO(tgt, msg, ...) TQ_LOG(tgt, ::base::log::Level::Info, msg __VA_OPT__(, ) __VA_ARGS__)
#define TQ_DEBUG(tgt, msg, ...) TQ_LOG(tgt, ::base::log::Level::Debug, msg __VA_OPT__(, ) __VA_ARGS__)
#define TQ_TRACE(tgt, msg, ...) TQ_LOG(tgt, ::base::log::Level::Trace, msg __VA_OPT__(, ) __VA_ARGS__)
