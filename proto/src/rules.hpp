#pragma once
// What the wire check needs to know of each message, read once from the generated
// descriptors so it follows the schema by construction.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace proto::wire {

enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Len = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

std::string_view wire_type_name(std::uint32_t wire_type);

// How a known field's value is checked.
enum class KeyAction : std::uint8_t {
  General,  // in the fast table: an unknown field, another wire type, or a faulty key
  Varint,
  Fixed32,
  Fixed64,
  Bytes,
  String,
  Message,
};

struct MessageRule;

struct FieldRule {
  WireType wire;
  KeyAction action;
  const MessageRule* message;    // a message field, else null
  std::string name;              // the oneof's name for a oneof member
};

struct KeyRule {
  KeyAction action = KeyAction::General;
  const FieldRule* field = nullptr;
};

struct MessageRule {
  std::string name;
  std::vector<const FieldRule*> by_number;  // null where the number is unknown
  // By one-byte key, the fast way for the keys of known fields with their own wire type.
  std::array<KeyRule, 128> by_key{};
  std::vector<FieldRule> fields;

  const FieldRule* find(std::uint64_t number) const {
    return number < by_number.size() ? by_number[number] : nullptr;
  }
};

// Built before main from the generated descriptors.
extern const MessageRule& kEnvelopeRule;

}  // namespace proto::wire
