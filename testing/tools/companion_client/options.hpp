/*
 * Holds the parsed command line and converts values to numbers when a mode asks for them, so a
 * malformed number is reported as a usage Failure at that point. A repeated option keeps all its
 * values in order.
 */
#pragma once
// The command line: a mode, its arguments, and --key value options.
#include "common.hpp"

#include <charconv>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace companion_client {

struct Options {
  std::string mode;
  std::vector<std::string> args;
  std::map<std::string, std::vector<std::string>> values;
  std::set<std::string> flags;

  bool has(const std::string& key) const { return values.contains(key); }
  std::string get(const std::string& key, std::string fallback = "") const {
    const auto it = values.find(key);
    // The last value wins: "--key a --key b" gives b, while all() returns both.
    return it == values.end() ? fallback : it->second.back();
  }
  const std::vector<std::string>& all(const std::string& key) const {
    // Static because the function returns a reference, which must stay valid after the call.
    static const std::vector<std::string> none;
    const auto it = values.find(key);
    return it == values.end() ? none : it->second;
  }
  bool flag(const std::string& key) const { return flags.contains(key); }
  std::uint64_t number(const std::string& key, std::uint64_t fallback) const {
    if (!has(key)) return fallback;
    const auto text = get(key);
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be digits that fit 64 bits: "12x", "-1" and an empty value are refused.
    if (ec != std::errc() || end != text.data() + text.size()) throw Failure{kUsage, "--" + key + " needs a number"};
    return v;
  }
  double seconds(const std::string& key, double fallback) const {
    if (!has(key)) return fallback;
    try {
      return std::stod(get(key));
    } catch (const std::exception&) {
      throw Failure{kUsage, "--" + key + " needs a number of seconds"};
    }
  }
};

Options parse(int argc, char** argv);

}  // namespace companion_client
