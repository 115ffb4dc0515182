#include "proto/messages.hpp"

#include "parser_log.hpp"
#include "wire_check.hpp"
#include "writable.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <optional>

namespace proto {

void DecodeError::within(std::string message, std::string field) {
  path_.push_back(Step{std::move(message), std::move(field)});
}

std::string DecodeError::display() const {
  std::string out;
  for (const auto& step : path_) out += step.message + "." + step.field + ": ";
  return out + description_;
}

namespace {

bool negative_zero(float v) { return v == 0.0f && std::signbit(v); }

bool any_negative_zero(std::initializer_list<float> values) {
  for (float v : values)
    if (negative_zero(v)) return true;
  return false;
}

void clear_negative_zero(v1::Touch& t) {
  if (negative_zero(t.x())) t.set_x(0.0f);
  if (negative_zero(t.y())) t.set_y(0.0f);
  if (negative_zero(t.pressure())) t.set_pressure(0.0f);
}

void clear_negative_zero(v1::Scroll& s) {
  if (negative_zero(s.x())) s.set_x(0.0f);
  if (negative_zero(s.y())) s.set_y(0.0f);
  if (negative_zero(s.h())) s.set_h(0.0f);
  if (negative_zero(s.v())) s.set_v(0.0f);
}

}  // namespace

const Envelope& writable_form(const Envelope& envelope, std::optional<Envelope>& scratch) {
  if (envelope.has_touch()) {
    const auto& t = envelope.touch();
    if (!any_negative_zero({t.x(), t.y(), t.pressure()})) return envelope;
    auto* copy = scratch.emplace().mutable_touch();
    *copy = t;
    clear_negative_zero(*copy);
    return *scratch;
  }
  if (envelope.has_scroll()) {
    const auto& s = envelope.scroll();
    if (!any_negative_zero({s.x(), s.y(), s.h(), s.v()})) return envelope;
    auto* copy = scratch.emplace().mutable_scroll();
    *copy = s;
    clear_negative_zero(*copy);
    return *scratch;
  }
  return envelope;
}

namespace {

// glibc's memcpy moves blocks from 2112 bytes on with REP MOVSB, which AMD Zen 3 runs ten
// times slower when the target lies 1 to 31 bytes past the source modulo 4 KiB; a frame
// allocated right behind a 64 KiB chunk lands just there. Large bodies are written through
// blocks of this size: long fields are still copied once, but in pieces memcpy moves with
// vector loads and stores.
constexpr int kWriteBlock = 2048;

// Out of line, so that small messages do not pay for the streams' set-up.
[[gnu::noinline]] void write_in_blocks(const Envelope& source, std::uint8_t* target, int size) {
  google::protobuf::io::ArrayOutputStream blocks(target, size, kWriteBlock);
  {
    google::protobuf::io::CodedOutputStream out(&blocks);
    source.SerializeWithCachedSizes(&out);
    if (out.HadError()) std::abort();
  }
  if (blocks.ByteCount() != size) std::abort();
}

}  // namespace

void write_body(const Envelope& source, std::uint8_t* target, std::size_t size) {
  if (size > kWriteBlock && size <= INT_MAX) return write_in_blocks(source, target, static_cast<int>(size));
  if (source.SerializeWithCachedSizesToArray(target) != target + size) std::abort();
}

std::size_t encoded_len(const Envelope& envelope) {
  std::optional<Envelope> scratch;
  return writable_form(envelope, scratch).ByteSizeLong();
}

void encode(const Envelope& envelope, Bytes& out) {
  std::optional<Envelope> scratch;
  const Envelope& source = writable_form(envelope, scratch);
  const std::size_t size = source.ByteSizeLong();
  const std::size_t start = out.size();
  out.resize(start + size);
  write_body(source, out.data() + start, size);
}

namespace {

// Before any parsing, so that the parser's complaints never reach standard error.
const bool parser_log_routed = (route_parser_log(), true);

// Parses a body that passed the check, into the result in place.
DecodeResult parse_checked(std::span<const std::uint8_t> body, wire::Verdict verdict) {
  DecodeResult result;
  bool parsed;
  if (verdict.parser_ready) {
    parsed = result->ParseFromArray(body.data(), static_cast<int>(body.size()));
  } else {
    parsed = result->ParseFromString(wire::parser_form(body));
  }
  if (parsed) return result;
  // A string that is not UTF-8: the full check finds the field it lies in.
  auto named = wire::check(body, wire::Strings::Check);
  // Otherwise beyond the check's reach, such as a body over 2 GiB.
  result = base::unexpected(named ? DecodeError("the message parser refused the body") : std::move(named).error());
  return result;
}

}  // namespace

DecodeResult decode(std::span<const std::uint8_t> body) {
  auto verdict = wire::check(body, wire::Strings::LeaveToParser);
  if (!verdict) return base::unexpected(std::move(verdict).error());
  return parse_checked(body, *verdict);
}

namespace {

// A varint of at most `max_bytes` bytes at `p`; nothing past `end` is read.
std::optional<std::uint64_t> take_varint(const std::uint8_t*& p, const std::uint8_t* end, std::size_t max_bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < max_bytes && p != end; ++i) {
    const std::uint8_t b = *p++;
    value |= std::uint64_t(b & 0x7F) << (7 * i);
    if (b < 0x80) return value;
  }
  return std::nullopt;
}

bool take_byte(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t byte) {
  if (p == end || *p != byte) return false;
  ++p;
  return true;
}

struct PlainChunk {
  std::uint64_t id = 0;
  std::size_t data_offset = 0;
};

constexpr std::uint8_t key_byte(int number, int wire_type) { return static_cast<std::uint8_t>((number << 3) | wire_type); }

// The layout the generated code writes for an Envelope holding a FileChunk with data: the
// member's key and length, the id's key and value (left out when 0), then the data's key and
// length, with the data running to the body's end. Any other layout, such as fields in
// another order, a repeated field or an unknown one, is not plain.
std::optional<PlainChunk> plain_file_chunk(std::span<const std::uint8_t> body) {
  constexpr int kLen = 2;
  constexpr std::uint64_t member_key = (Envelope::kFileChunkFieldNumber << 3) | kLen;
  static_assert(member_key >= 0x80 && member_key < 0x4000, "the member's key takes two bytes");
  const std::uint8_t* p = body.data();
  const std::uint8_t* const end = p + body.size();
  if (!take_byte(p, end, static_cast<std::uint8_t>((member_key & 0x7F) | 0x80)) ||
      !take_byte(p, end, static_cast<std::uint8_t>(member_key >> 7))) {
    return std::nullopt;
  }
  const auto member_length = take_varint(p, end, 5);
  if (!member_length || *member_length != static_cast<std::uint64_t>(end - p)) return std::nullopt;
  PlainChunk chunk;
  if (take_byte(p, end, key_byte(v1::FileChunk::kIdFieldNumber, 0))) {
    const auto id = take_varint(p, end, 10);
    if (!id) return std::nullopt;
    chunk.id = *id;
  }
  if (!take_byte(p, end, key_byte(v1::FileChunk::kDataFieldNumber, kLen))) return std::nullopt;
  const auto data_length = take_varint(p, end, 5);
  if (!data_length || *data_length != static_cast<std::uint64_t>(end - p)) return std::nullopt;
  chunk.data_offset = static_cast<std::size_t>(p - body.data());
  return chunk;
}

}  // namespace

DecodeResult decode_taking_storage(std::string& body) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  auto verdict = wire::check(bytes, wire::Strings::LeaveToParser);
  if (!verdict) return base::unexpected(std::move(verdict).error());
  const auto chunk = verdict->parser_ready ? plain_file_chunk(bytes) : std::nullopt;
  if (!chunk) return parse_checked(bytes, *verdict);
  DecodeResult result;
  auto* file_chunk = result->mutable_file_chunk();
  file_chunk->set_id(chunk->id);
  // Moving the data to the front stays within memory just written, unlike a copy to new memory.
  body.erase(0, chunk->data_offset);
  file_chunk->set_data(std::move(body));
  body.clear();
  return result;
}

}  // namespace proto
