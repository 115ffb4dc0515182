/*
 * Turns protobuf descriptors into lookup tables for checking wire bytes. Starting from Envelope,
 * the builder walks the message types reachable through its fields, makes one rule per type and
 * links message fields to the rule of their type. This runs during static initialisation;
 * afterwards readers reach the whole graph through kEnvelopeRule, while the builder keeps owning
 * it.
 */
#include "rules.hpp"

#include "tarnquill.pb.h"

#include <google/protobuf/descriptor.h>

#include <map>
#include <memory>

namespace proto::wire {

namespace {

namespace pb = google::protobuf;

// The schema has no repeated scalars, so no field arrives packed; proto3 has no groups.
WireType wire_type_of(const pb::FieldDescriptor& field) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return WireType::Fixed32;
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return WireType::Fixed64;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return WireType::Len;
    default:
      return WireType::Varint;
  }
}

KeyAction action_of(const pb::FieldDescriptor& field) {
  switch (wire_type_of(field)) {
    case WireType::Varint: return KeyAction::Varint;
    case WireType::Fixed32: return KeyAction::Fixed32;
    case WireType::Fixed64: return KeyAction::Fixed64;
    default: break;
  }
  if (field.message_type()) return KeyAction::Message;
  return field.type() == pb::FieldDescriptor::TYPE_STRING ? KeyAction::String : KeyAction::Bytes;
}

class RuleBuilder {
public:
  const MessageRule* rule_for(const pb::Descriptor& message) {
    if (auto it = rules_.find(&message); it != rules_.end()) return it->second.get();
    // The entry is stored before the fields are walked, so a message type that contains itself
    // finds this rule instead of recursing without end. Map references stay valid while nested
    // calls insert.
    auto& rule = rules_[&message];
    rule = std::make_unique<MessageRule>();
    rule->name = message.name();
    // by_number and by_key point into this vector, so it must not reallocate or change later.
    rule->fields.reserve(message.field_count());
    int max_number = 0;
    for (int i = 0; i < message.field_count(); ++i) {
      const pb::FieldDescriptor& field = *message.field(i);
      max_number = std::max(max_number, field.number());
      const auto* oneof = field.real_containing_oneof();
      rule->fields.push_back(FieldRule{
          .wire = wire_type_of(field),
          .action = action_of(field),
          .message = field.message_type() ? rule_for(*field.message_type()) : nullptr,
          .name = oneof ? oneof->name() : field.name(),
      });
    }
    rule->by_number.assign(max_number + 1, nullptr);
    for (int i = 0; i < message.field_count(); ++i) {
      const FieldRule& field = rule->fields[i];
      const int number = message.field(i)->number();
      rule->by_number[number] = &field;
      // The key as it stands on the wire: field 1 with a length-delimited value gives 1 << 3 | 2 =
      // 10. Field 16 gives at least 128, needs two bytes and stays out of by_key.
      const int key = number << 3 | static_cast<int>(field.wire);
      if (key < 128) rule->by_key[key] = KeyRule{field.action, &field};
    }
    return rule.get();
  }

private:
  std::map<const pb::Descriptor*, std::unique_ptr<MessageRule>> rules_;
};

}  // namespace

std::string_view wire_type_name(std::uint32_t wire_type) {
  switch (wire_type) {
    case 0: return "varint";
    case 1: return "64-bit";
    case 2: return "length-delimited";
    case 3: return "start-group";
    case 4: return "end-group";
    case 5: return "32-bit";
    default: return "invalid";
  }
}

namespace {
// Must stand above kEnvelopeRule: its constructor has to run before rule_for is called on it.
RuleBuilder builder;
}  // namespace

// The generated code registers its descriptors at an earlier initialisation priority.
const MessageRule& kEnvelopeRule = *builder.rule_for(*tarnquill::v1::Envelope::descriptor());

}  // namespace proto::wire
