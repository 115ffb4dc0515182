/*
 * Sorts the command line into an Options: first the mode, then plain words as arguments and "--"
 * words as flags or values, checked against two tables. Values stay text until Options converts
 * them on reading.
 */
#include "options.hpp"

#include <optional>

namespace companion_client {

// A new option must be listed in one of these two sets, or parse refuses it.
const std::set<std::string> kBoolFlags{"quiet", "tls", "hello", "snapshot", "sensitive", "notification-access",
                                        "post-notifications", "battery-unrestricted", "sms", "events"};
const std::set<std::string> kValueFlags{
    "host", "port", "fp", "state", "token", "id", "name", "serial", "code", "download-dir", "timeout", "for",
    "kind", "length", "key", "package", "app", "title", "text", "icon", "action", "reply-action", "open-action",
    "posted-ms", "category", "remove", "file-name", "phones", "state-dir", "files", "size", "clipboards", "threads",
    "records", "repeat", "every-ms", "during-file", "notifications", "retries", "source"};

Options parse(int argc, char** argv) {
  if (argc < 2) throw Failure{kUsage, "no mode given"};
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (!arg.starts_with("--")) {
      o.args.push_back(arg);
      continue;
    }
    arg.erase(0, 2);
    std::optional<std::string> value;
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      // Splits at the first "=", so "--text=a=b" gives "a=b".
      value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    // A flag written with a value, such as "--quiet=1", is refused as unknown.
    if (kBoolFlags.contains(arg) && !value) {
      o.flags.insert(arg);
    } else if (kValueFlags.contains(arg)) {
      if (!value) {
        if (i + 1 >= argc) throw Failure{kUsage, "--" + arg + " needs a value"};
        // Takes the next word even if it starts with "--".
        value = argv[++i];
      }
      o.values[arg].push_back(*value);
    } else {
      throw Failure{kUsage, "unknown option --" + arg};
    }
  }
  return o;
}

}  // namespace companion_client
