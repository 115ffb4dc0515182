/*
 * Hands protobuf's own log messages to our log for the whole process, with the reporting file and
 * line attached.
 */
#include "parser_log.hpp"

#include "base/log.hpp"

#include <google/protobuf/stubs/logging.h>

namespace proto {

namespace {

void to_our_log(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  static auto& log = base::log::target("tarnquill_proto");
  const auto where = base::log::kv("source", fmt::format("{}:{}", file, line));
  // Protobuf errors log as warnings here; only a fatal message reaches our error level, and
  // information drops to debug.
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      TQ_DEBUG(log, message, where);
      return;
    case google::protobuf::LOGLEVEL_WARNING:
    case google::protobuf::LOGLEVEL_ERROR:
      TQ_WARN(log, message, where);
      return;
    case google::protobuf::LOGLEVEL_FATAL:
      TQ_ERROR(log, message, where);
      return;
  }
}

}  // namespace

void route_parser_log() { google::protobuf::SetLogHandler(&to_our_log); }

}  // namespace proto
