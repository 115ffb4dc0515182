/*
 * Keeps a phone's identity and pairing in a JSON file, with the token as hex there and as raw
 * bytes in memory. For a run, the file is read first and the command line's values replace single
 * fields.
 */
#include "state.hpp"

#include "helpers.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace companion_client {

State State::load(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw Failure{kUsage, "cannot read state file " + path.string()};
  try {
    const auto j = nlohmann::json::parse(in);
    // Filled by position, so the order must match the declaration in State. A missing key gives an
    // empty string; a value that is not a string throws and ends in the handler below.
    State s{j.value("device_id", ""), j.value("device_name", ""), j.value("serial", ""),
            j.value("pc_id", ""),     j.value("pc_name", ""),     j.value("fingerprint", ""), ""};
    const auto token = from_hex(j.value("token", ""));
    if (!token) throw Failure{kUsage, "bad token in state file " + path.string()};
    s.token = *token;
    return s;
  } catch (const nlohmann::json::exception& e) {
    throw Failure{kUsage, "bad state file " + path.string() + ": " + e.what()};
  }
}

void State::save(const fs::path& path) const {
  const nlohmann::json j{{"device_id", device_id}, {"device_name", device_name}, {"serial", serial},
                         {"pc_id", pc_id},         {"pc_name", pc_name},         {"fingerprint", fingerprint},
                         {"token", to_hex(token)}};
  const auto temp = fs::path(path.string() + ".tmp");
  {
    // The inner block closes the stream, so the data is flushed before the rename.
    std::ofstream out(temp, std::ios::trunc);
    out << j.dump(2) << '\n';
    if (!out) throw Failure{kRefused, "cannot write state file " + path.string()};
  }
  fs::rename(temp, path);
}

State resolve_state(const Options& o) {
  State s;
  // A named file that does not exist is no error: the state starts empty, and a later save can
  // create it.
  if (o.has("state") && fs::exists(o.get("state"))) s = State::load(o.get("state"));
  if (o.has("id")) s.device_id = o.get("id");
  if (o.has("name")) s.device_name = o.get("name");
  if (o.has("serial")) s.serial = o.get("serial");
  if (o.has("fp")) s.fingerprint = lower(o.get("fp"));
  if (o.has("token")) {
    const auto token = from_hex(o.get("token"));
    if (!token) throw Failure{kUsage, "--token needs hex digits"};
    s.token = *token;
  }
  return s;
}

}  // namespace companion_client
