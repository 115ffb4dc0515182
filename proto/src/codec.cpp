#include "tarnquill_proto/messages.hpp"

#include "wire_check.hpp"
#include "writable.hpp"

#include <cmath>
#include <cstdlib>
#include <initializer_list>

namespace tarnquill_proto {

DecodeError&& DecodeError::within(std::string message, std::string field) && {
  path_.push_back(Step{std::move(message), std::move(field)});
  return std::move(*this);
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

const Envelope& writable_form(const Envelope& envelope, Envelope& scratch) {
  if (envelope.has_touch()) {
    const auto& t = envelope.touch();
    if (!any_negative_zero({t.x(), t.y(), t.pressure()})) return envelope;
    *scratch.mutable_touch() = t;
    clear_negative_zero(*scratch.mutable_touch());
    return scratch;
  }
  if (envelope.has_scroll()) {
    const auto& s = envelope.scroll();
    if (!any_negative_zero({s.x(), s.y(), s.h(), s.v()})) return envelope;
    *scratch.mutable_scroll() = s;
    clear_negative_zero(*scratch.mutable_scroll());
    return scratch;
  }
  return envelope;
}

std::size_t encoded_len(const Envelope& envelope) {
  Envelope scratch;
  return writable_form(envelope, scratch).ByteSizeLong();
}

void encode(const Envelope& envelope, Bytes& out) {
  Envelope scratch;
  const Envelope& source = writable_form(envelope, scratch);
  const std::size_t size = source.ByteSizeLong();
  const std::size_t start = out.size();
  out.resize(start + size);
  if (source.SerializeWithCachedSizesToArray(out.data() + start) != out.data() + out.size()) std::abort();
}

DecodeResult decode(std::span<const std::uint8_t> body) {
  auto verdict = wire::check(body);
  if (!verdict) return base::unexpected(std::move(verdict).error());
  Envelope envelope;
  bool parsed;
  if (verdict->parser_ready) {
    parsed = envelope.ParseFromArray(body.data(), static_cast<int>(body.size()));
  } else {
    parsed = envelope.ParseFromString(wire::parser_form(body));
  }
  // The check accepts only what the parser takes; this guards a body beyond its reach
  // (one over 2 GiB).
  if (!parsed) return base::unexpected(DecodeError("the message parser refused the body"));
  return envelope;
}

}  // namespace tarnquill_proto
