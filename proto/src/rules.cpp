#include "rules.hpp"

#include "tarnquill.pb.h"

#include <google/protobuf/descriptor.h>

#include <map>
#include <memory>

namespace tarnquill_proto::wire {

namespace {

namespace pb = google::protobuf;

// The schema has no repeated scalars, so no field arrives packed.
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
    case pb::FieldDescriptor::TYPE_GROUP:
      return WireType::StartGroup;
    default:
      return WireType::Varint;
  }
}

class RuleBuilder {
public:
  const MessageRule* rule_for(const pb::Descriptor& message) {
    if (auto it = rules_.find(&message); it != rules_.end()) return it->second.get();
    auto& rule = rules_[&message];
    rule = std::make_unique<MessageRule>();
    rule->name = message.name();
    rule->fields.reserve(message.field_count());
    int max_number = 0;
    for (int i = 0; i < message.field_count(); ++i) {
      const pb::FieldDescriptor& field = *message.field(i);
      max_number = std::max(max_number, field.number());
      const auto* oneof = field.real_containing_oneof();
      rule->fields.push_back(FieldRule{
          .wire = wire_type_of(field),
          .utf8 = field.type() == pb::FieldDescriptor::TYPE_STRING,
          .message = field.message_type() ? rule_for(*field.message_type()) : nullptr,
          .name = oneof ? oneof->name() : field.name(),
      });
    }
    rule->by_number.assign(max_number + 1, nullptr);
    for (int i = 0; i < message.field_count(); ++i) rule->by_number[message.field(i)->number()] = &rule->fields[i];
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

const MessageRule& envelope_rule() {
  static RuleBuilder builder;
  static const MessageRule* envelope = builder.rule_for(*tarnquill::v1::Envelope::descriptor());
  return *envelope;
}

}  // namespace tarnquill_proto::wire
