#pragma once
// What the wire check needs to know of each message, read once from the generated
// descriptors so it follows the schema by construction.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill_proto::wire {

enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Len = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

std::string_view wire_type_name(std::uint32_t wire_type);

struct MessageRule;

struct FieldRule {
  WireType wire;
  bool utf8;                     // a string field
  const MessageRule* message;    // a message field, else null
  std::string name;              // the oneof's name for a oneof member
};

struct MessageRule {
  std::string name;
  std::vector<const FieldRule*> by_number;  // null where the number is unknown
  std::vector<FieldRule> fields;

  const FieldRule* find(std::uint64_t number) const {
    return number < by_number.size() ? by_number[number] : nullptr;
  }
};

const MessageRule& envelope_rule();

}  // namespace tarnquill_proto::wire
