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

}  // namespace proto
