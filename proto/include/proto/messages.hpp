#pragma once
// The tarnquill.v1 messages and their codec. The types are the ones protoc generates; the
// codec adds the rules the peers rely on where the generated code is more lenient: -0.0
// floats are not written, a known field with another wire type is an error rather than an
// unknown field, unknown fields are dropped, nesting has a budget, and every fault names
// the fields it lies in.
#include "base/result.hpp"
#include "tarnquill.pb.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace proto {

namespace v1 = ::tarnquill::v1;
using v1::Envelope;

using Bytes = std::vector<std::uint8_t>;

// Why a body is not a valid Envelope, and the fields the fault lies in.
class DecodeError {
public:
  struct Step {
    std::string message;
    std::string field;
    bool operator==(const Step&) const = default;
  };

  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  // Records the field that encloses the fault; called from the innermost field outward.
  void within(std::string message, std::string field);

  const std::string& description() const { return description_; }
  // Innermost first, ending with Envelope.msg for a fault inside a member.
  const std::vector<Step>& path() const { return path_; }

  // "Hello.serial: Envelope.msg: string is not valid UTF-8"
  std::string display() const;
  std::vector<std::string> causes() const { return {}; }

private:
  std::string description_;
  std::vector<Step> path_;
};

using DecodeResult = base::Result<Envelope, DecodeError>;

// The number of bytes `encode` appends, computed without encoding.
std::size_t encoded_len(const Envelope& envelope);
// Appends the encoding of `envelope` to `out`.
void encode(const Envelope& envelope, Bytes& out);
// One frame's body as an Envelope; nothing of a faulty body is delivered.
DecodeResult decode(std::span<const std::uint8_t> body);
// The same, but the data of a FileChunk takes the storage of `body` over instead of a copy of
// it, leaving `body` empty; any other Envelope leaves `body` as it was.
DecodeResult decode_taking_storage(std::string& body);

// The name of the member an Envelope carries ("Hello", "FileChunk"), or "empty".
std::string_view kind_name(const Envelope& envelope);
// What may be logged of an Envelope: its kind only, since Hello and PairResult carry
// secrets and the other kinds the user's texts, files and notifications.
std::string log_form(const Envelope& envelope);

}  // namespace proto

// Formatting an Envelope, as in base::log::kv("msg", envelope), prints its log form.
template <>
struct fmt::formatter<tarnquill::v1::Envelope> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const tarnquill::v1::Envelope& envelope, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(proto::log_form(envelope), ctx);
  }
};
