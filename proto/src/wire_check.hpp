#pragma once
// The strict reading of a body, done on the wire bytes before the generated parser sees
// them. The parser then only meets bytes it reads the way the peers mean them.
#include "base/result.hpp"
#include "proto/messages.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace proto::wire {

// Nested messages (and skipped groups) below the Envelope that a body may hold.
inline constexpr int kNestingBudget = 100;

enum class Strings {
  Check,
  // The generated parser checks string fields for UTF-8 with the same rule; checking them
  // here too would double the cost of text-heavy messages.
  LeaveToParser,
};

struct Verdict {
  // False when the body holds unknown fields, or keys or lengths in longer varints than
  // the generated parser takes: it then goes through `parser_form` first.
  bool parser_ready = true;
};

base::Result<Verdict, DecodeError> check(std::span<const std::uint8_t> body, Strings strings);

// The same Envelope with unknown fields dropped and keys and lengths in their shortest
// form. Only for a body that passed `check`.
std::string parser_form(std::span<const std::uint8_t> body);

}  // namespace proto::wire
