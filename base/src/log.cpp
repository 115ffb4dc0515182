/*
 * Turns log calls into lines on standard output. `enabled` compares a level with the target's
 * atomic maximum, `write` joins the fields to the message, and the target's spdlog logger passes
 * the text to one shared LineSink, which adds time, level and name. The filter, colour setting,
 * line sink and target registry sit in one State behind a mutex. `init` stores the filter there
 * and `apply_filter` copies the resulting levels into the targets, so checking a level takes no
 * lock.
 */
#include "base/log.hpp"

#include "base/text.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

namespace base::log {

namespace {

struct State {
  std::mutex mutex;
  // Targets are held by pointer and not erased, which keeps the references given out by `target()`
  // valid. The transparent comparator allows lookup by string_view without building a string.
  std::map<std::string, std::unique_ptr<Target>, std::less<>> targets;
  Filter filter = Filter::info();
  bool colour = false;
  std::function<void(std::string_view)> line_sink;
};

State& state() {
  // Built on first use, so a target fetched by a static initialiser in another source file finds
  // it ready.
  static State s;
  return s;
}

std::string_view level_name(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    // The leading space pads the name to five characters, so the columns line up.
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    default: return "ERROR";
  }
}

std::string_view level_colour(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return "\x1b[35m";
    case spdlog::level::debug: return "\x1b[34m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Off: return spdlog::level::off;
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::off;
}

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto since_epoch = msg.time.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    // What is left after the whole seconds: 12.000042 s gives 42, printed as "000042".
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count();
    const std::time_t t = secs.count();
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);

    bool colour;
    std::function<void(std::string_view)> sink;
    {
      // Copies the settings and releases the lock before output, so a line sink may call functions
      // that take this mutex. It must not log, though: spdlog's base_sink holds its own mutex
      // during this call.
      std::lock_guard lock(state().mutex);
      colour = state().colour;
      sink = state().line_sink;
    }
    std::string line;
    if (colour) {
      line = fmt::format("\x1b[2m{}.{:06}Z\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", stamp, micros,
                         level_colour(msg.level), level_name(msg.level), msg.logger_name,
                         std::string_view(msg.payload.data(), msg.payload.size()));
    } else {
      line = fmt::format("{}.{:06}Z {} {}: {}\n", stamp, micros, level_name(msg.level), msg.logger_name,
                         std::string_view(msg.payload.data(), msg.payload.size()));
    }
    if (sink) {
      sink(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stdout);
      // Shows the line at once even when standard output is a pipe, which stdio buffers in full.
      std::fflush(stdout);
    }
  }
  void flush_() override { std::fflush(stdout); }
};

std::shared_ptr<LineSink> shared_sink() {
  // One instance for all targets, so its mutex keeps their lines from overlapping.
  static auto sink = std::make_shared<LineSink>();
  return sink;
}

}  // namespace

void print_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

namespace {

std::optional<Level> parse_level(std::string_view word) {
  std::string lower;
  // Lowers ASCII letters only, independent of the locale, so "TRACE" and "Trace" both work.
  for (char c : word) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string quote_field(std::string_view text) { return quoted(text); }

// One bad directive rejects the whole text, and so does a text without directives.
// "adb_client=trace,info" yields Trace for "adb_client" and Info under the empty name, which
// matches every target.
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  std::size_t start = 0;
  while (start <= directives.size()) {
    auto end = directives.find(',', start);
    if (end == std::string_view::npos) end = directives.size();
    const std::string_view part = trim(directives.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried first, so a bare "info" is a level, not a target. A bare target name
      // means Trace.
      if (auto level = parse_level(part)) {
        f.directives_.push_back({"", *level});
      } else if (valid_target(part)) {
        f.directives_.push_back({std::string(part), Level::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    const auto target = part.substr(0, eq);
    // Only the outer ends were trimmed; a space beside the "=" makes the directive invalid.
    const auto level = parse_level(part.substr(eq + 1));
    if (!level || !valid_target(target)) return std::nullopt;
    f.directives_.push_back({std::string(target), *level});
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

Filter Filter::info() {
  Filter f;
  f.directives_.push_back({"", Level::Info});
  return f;
}

Level Filter::level_for(std::string_view target) const {
  // The longest matching target prefix wins; a later directive beats an earlier equal one.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // With "adb_client=trace,info", target "adb_client" matches both, but the empty name's length
    // 0 doesn't reach 10, so Trace stays.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  // A filter of only "adb_client=trace" therefore silences targets that don't start with that
  // name.
  return best ? best->level : Level::Off;
}

Target::Target(std::string name, Level max)
    : name_(std::move(name)), logger_(std::make_shared<spdlog::logger>(name_, shared_sink())), max_(max) {
  // spdlog loggers start at info and would drop the Debug and Trace lines that `enabled` lets
  // through.
  logger_->set_level(spdlog::level::trace);
}

Target::~Target() = default;

// Levels are ordered from Off to Trace: a maximum of Warn admits Error and Warn.
bool Target::enabled(Level level) const { return level != Level::Off && level <= max_; }

void Target::write(Level level, std::string_view message, std::initializer_list<Field> fields) const {
  if (fields.size() == 0) {
    // Passed as an argument, not as the format string, so braces in a message print as they are.
    logger_->log(to_spdlog(level), "{}", message);
    return;
  }
  std::string text(message);
  for (const auto& f : fields) {
    text += ' ';
    text += f.key;
    text += '=';
    text += f.value;
  }
  logger_->log(to_spdlog(level), "{}", text);
}

// With 5 lines per second, seven calls in the first second give five lines and two drops. The
// first call a second or more after the period began opens a new one, writes "2 similar lines
// dropped" and is admitted itself.
bool Throttle::admit(const Target& target, Level level, std::chrono::steady_clock::time_point now) {
  std::uint64_t held_back = 0;
  {
    std::lock_guard lock(mutex_);
    if (!started_ || now - *started_ >= period_) {
      started_ = now;
      written_ = 0;
      // Taken and cleared under the lock, so just one caller reports these drops.
      held_back = dropped_;
      dropped_ = 0;
    }
    if (written_ >= lines_) {
      ++dropped_;
      return false;
    }
    ++written_;
  }
  // Written after unlocking, so other callers don't wait on output; this line doesn't count
  // towards `lines_`.
  if (held_back > 0) target.write(level, fmt::format("{} similar lines dropped", held_back));
  return true;
}

Target& target(std::string_view name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto it = s.targets.find(name); it != s.targets.end()) return *it->second;
  // Starts at the current filter's level, so targets created after `init` obey it too.
  auto t = std::make_unique<Target>(std::string(name), s.filter.level_for(name));
  auto& ref = *t;
  s.targets.emplace(std::string(name), std::move(t));
  return ref;
}

void apply_filter() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  for (auto& [name, t] : s.targets) t->max_ = s.filter.level_for(name);
}

void init(Filter filter, bool colour) {
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.filter = std::move(filter);
    s.colour = colour;
  }
  // Must follow the block above: `apply_filter` locks the same mutex, which isn't recursive.
  apply_filter();
}

void init_from_env() {
  const char* raw = std::getenv("TARNQUILL_LOG");
  std::optional<Filter> filter;
  if (raw && is_valid_utf8(raw)) filter = Filter::parse(raw);
  const char* no_colour = std::getenv("NO_COLOR");
  // A missing or invalid filter falls back to Info. An empty NO_COLOR counts as unset, while any
  // other value, even "0", turns colours off.
  init(filter.value_or(Filter::info()), !(no_colour && *no_colour));
}

void set_line_sink(std::function<void(std::string_view line)> sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // A line already on its way may still reach the previous sink through its copy.
  s.line_sink = std::move(sink);
}

}  // namespace base::log
