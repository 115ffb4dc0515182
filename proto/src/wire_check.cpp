#include "wire_check.hpp"

#include "rules.hpp"

#include <fmt/format.h>
#include <google/protobuf/stubs/common.h>

#include <optional>

namespace tarnquill_proto::wire {

namespace {

constexpr std::uint64_t kMaxKey = 0xFFFF'FFFF;
// The generated parser refuses keys and lengths written in more bytes than this.
constexpr std::size_t kParserVarintBytes = 5;

using Fault = std::optional<DecodeError>;

struct Key {
  std::uint32_t number;
  std::uint32_t wire;
  std::size_t size;
};

class Reader {
public:
  Reader(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}

  bool at_end() const { return p_ == end_; }
  const std::uint8_t* pos() const { return p_; }

  // At most 10 bytes, the tenth 0 or 1.
  Fault varint(std::uint64_t& value, std::size_t& size) {
    value = 0;
    for (std::size_t i = 0;; ++i) {
      if (p_ + i == end_) return DecodeError("varint is cut off");
      const std::uint8_t b = p_[i];
      if (i == 9 && b > 1) return DecodeError("varint does not fit in 64 bits");
      value |= std::uint64_t(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        p_ += i + 1;
        size = i + 1;
        return {};
      }
    }
  }

  Fault key(Key& key) {
    std::uint64_t value;
    if (auto f = varint(value, key.size)) return f;
    if (value > kMaxKey) return DecodeError(fmt::format("key {} does not fit in 32 bits", value));
    key.wire = value & 7;
    key.number = static_cast<std::uint32_t>(value >> 3);
    if (key.wire > 5) return DecodeError(fmt::format("invalid wire type {}", key.wire));
    if (key.number == 0) return DecodeError("field number 0");
    return {};
  }

  // A length prefix whose bytes are all present.
  Fault length(std::uint64_t& length, std::size_t& size) {
    if (auto f = varint(length, size)) return f;
    const auto left = static_cast<std::uint64_t>(end_ - p_);
    if (length > left) return DecodeError(fmt::format("length {} runs past the end ({} left)", length, left));
    return {};
  }

  Fault skip(std::size_t n) {
    const auto left = static_cast<std::size_t>(end_ - p_);
    if (n > left) return DecodeError(fmt::format("{}-byte value is cut off ({} left)", n, left));
    p_ += n;
    return {};
  }

private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

bool valid_utf8(const std::uint8_t* begin, std::size_t size) {
  return google::protobuf::internal::IsStructurallyValidUTF8(reinterpret_cast<const char*>(begin),
                                                             static_cast<int>(size));
}

DecodeError too_deep() { return DecodeError(fmt::format("nested deeper than {} levels", kNestingBudget)); }

class Checker {
public:
  bool parser_ready = true;

  // The fields of one message up to the reader's end. `depth_left` is what its nested
  // messages and groups may still use.
  Fault message(const MessageRule& rule, Reader in, int depth_left) {
    while (!in.at_end()) {
      Key key;
      if (auto f = in.key(key)) return f;
      if (key.size > kParserVarintBytes) parser_ready = false;
      const FieldRule* field = rule.find(key.number);
      if (!field) {
        parser_ready = false;
        if (auto f = skip_value(in, key, depth_left)) return f;
        continue;
      }
      if (auto f = known(in, key, *field, depth_left)) return std::move(*f).within(rule.name, field->name);
    }
    return {};
  }

  Fault skip_value(Reader& in, const Key& key, int depth_left) {
    std::uint64_t ignored;
    std::size_t size;
    switch (static_cast<WireType>(key.wire)) {
      case WireType::Varint:
        return in.varint(ignored, size);
      case WireType::Fixed64:
        return in.skip(8);
      case WireType::Fixed32:
        return in.skip(4);
      case WireType::Len: {
        std::uint64_t length;
        if (auto f = in.length(length, size)) return f;
        if (size > kParserVarintBytes) parser_ready = false;
        return in.skip(length);
      }
      case WireType::StartGroup:
        return group(in, key.number, depth_left);
      case WireType::EndGroup:
        break;
    }
    return DecodeError("end-group key outside a group");
  }

private:
  Fault known(Reader& in, const Key& key, const FieldRule& field, int depth_left) {
    if (key.wire != static_cast<std::uint32_t>(field.wire)) {
      return DecodeError(fmt::format("{} value where a {} one belongs", wire_type_name(key.wire),
                                     wire_type_name(static_cast<std::uint32_t>(field.wire))));
    }
    if (!field.utf8 && !field.message) return skip_value(in, key, depth_left);
    std::uint64_t length;
    std::size_t size;
    if (auto f = in.length(length, size)) return f;
    if (size > kParserVarintBytes) parser_ready = false;
    const Reader content(in.pos(), in.pos() + length);
    (void)in.skip(length);
    if (field.utf8) {
      if (!valid_utf8(content.pos(), length)) return DecodeError("string is not valid UTF-8");
      return {};
    }
    if (depth_left == 0) return too_deep();
    return message(*field.message, content, depth_left - 1);
  }

  // Skips a group up to its matching end-group key; the group uses one nesting level.
  Fault group(Reader& in, std::uint32_t number, int depth_left) {
    if (depth_left == 0) return too_deep();
    while (true) {
      if (in.at_end()) return DecodeError(fmt::format("group of field {} is not closed", number));
      Key key;
      if (auto f = in.key(key)) return f;
      if (key.wire == static_cast<std::uint32_t>(WireType::EndGroup)) {
        if (key.number == number) return {};
        return DecodeError(fmt::format("end-group key of field {} inside the group of field {}", key.number, number));
      }
      if (auto f = skip_value(in, key, depth_left - 1)) return f;
    }
  }
};

void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void append(std::string& out, const std::uint8_t* begin, const std::uint8_t* end) {
  out.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
}

// Faults cannot occur here: the body passed the check.
void rewrite(const MessageRule& rule, Reader in, std::string& out) {
  Checker skipper;
  while (!in.at_end()) {
    Key key;
    (void)in.key(key);
    const std::uint8_t* value = in.pos();
    (void)skipper.skip_value(in, key, kNestingBudget);
    const FieldRule* field = rule.find(key.number);
    if (!field) continue;
    put_varint(out, (std::uint64_t(key.number) << 3) | key.wire);
    if (key.wire != static_cast<std::uint32_t>(WireType::Len)) {
      append(out, value, in.pos());
      continue;
    }
    Reader prefix(value, in.pos());
    std::uint64_t length;
    std::size_t size;
    (void)prefix.length(length, size);
    if (field->message) {
      std::string inner;
      rewrite(*field->message, Reader(prefix.pos(), in.pos()), inner);
      put_varint(out, inner.size());
      out += inner;
    } else {
      put_varint(out, length);
      append(out, prefix.pos(), in.pos());
    }
  }
}

}  // namespace

base::Result<Verdict, DecodeError> check(std::span<const std::uint8_t> body) {
  Checker checker;
  if (auto f = checker.message(envelope_rule(), Reader(body.data(), body.data() + body.size()), kNestingBudget)) {
    return base::unexpected(std::move(*f));
  }
  return Verdict{checker.parser_ready};
}

std::string parser_form(std::span<const std::uint8_t> body) {
  std::string out;
  out.reserve(body.size());
  rewrite(envelope_rule(), Reader(body.data(), body.data() + body.size()), out);
  return out;
}

}  // namespace tarnquill_proto::wire
