/*
 * Names an envelope for the log by the message type of its set member, or as empty when none is.
 */
#include "proto/messages.hpp"

#include <google/protobuf/descriptor.h>

namespace proto {

std::string_view kind_name(const Envelope& envelope) {
  if (envelope.msg_case() == Envelope::MSG_NOT_SET) return "empty";
  return Envelope::descriptor()->FindFieldByNumber(envelope.msg_case())->message_type()->name();
}

std::string log_form(const Envelope& envelope) { return std::string(kind_name(envelope)); }

}  // namespace proto
