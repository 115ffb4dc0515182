#include "wire_check.hpp"

#include "rules.hpp"

#include <fmt/format.h>
#include <google/protobuf/stubs/common.h>

#include <optional>

namespace proto::wire {

namespace {

constexpr std::uint64_t kMaxKey = 0xFFFF'FFFF;
// The generated parser refuses keys and lengths written in more bytes than this.
constexpr std::size_t kParserVarintBytes = 5;

constexpr auto kVarint = static_cast<std::uint32_t>(WireType::Varint);
constexpr auto kFixed64 = static_cast<std::uint32_t>(WireType::Fixed64);
constexpr auto kLen = static_cast<std::uint32_t>(WireType::Len);
constexpr auto kStartGroup = static_cast<std::uint32_t>(WireType::StartGroup);
constexpr auto kEndGroup = static_cast<std::uint32_t>(WireType::EndGroup);
constexpr auto kFixed32 = static_cast<std::uint32_t>(WireType::Fixed32);

struct Key {
  std::uint32_t number;
  std::uint32_t wire;
};

bool valid_utf8(const std::uint8_t* begin, std::size_t size) {
  return google::protobuf::internal::IsStructurallyValidUTF8(reinterpret_cast<const char*>(begin),
                                                             static_cast<int>(size));
}

// Walks a body. Each step returns false on a fault, which it records in `fault`; the
// callers add the fields they are in as the fault travels outward. The common case, a
// one-byte key of a known field with its own wire type, takes the short way.
class Checker {
public:
  explicit Checker(Strings strings) : strings_(strings) {}

  std::optional<DecodeError> fault;
  bool parser_ready = true;

  // The fields of one message from `p` to `end`. `depth_left` is what its nested messages
  // and groups may still use.
  bool message(const MessageRule& rule, const std::uint8_t* p, const std::uint8_t* end, int depth_left) {
    while (p != end) {
      if (*p < 0x80) {
        const KeyRule& fast = rule.by_key[*p];
        // A one-byte varint or a float whole within the message: nothing more to check.
        if (fast.action == KeyAction::Fixed32 && end - p >= 5) {
          p += 5;
          continue;
        }
        if (fast.action == KeyAction::Varint && end - p >= 2 && p[1] < 0x80) {
          p += 2;
          continue;
        }
        if (fast.action != KeyAction::General) {
          ++p;
          if (!value(p, end, *fast.field, depth_left)) return enclosed(rule, *fast.field);
          continue;
        }
      }
      if (!general_field(rule, p, end, depth_left)) return false;
    }
    return true;
  }

  // Moves `p` past the value of a field whose key was just read.
  bool skip_value(const std::uint8_t*& p, const std::uint8_t* end, const Key& key, int depth_left) {
    std::uint64_t value;
    switch (key.wire) {
      case kVarint:
        return read_varint(p, end, value);
      case kFixed64:
        return skip(p, end, 8);
      case kFixed32:
        return skip(p, end, 4);
      case kLen:
        return read_length(p, end, value) && skip(p, end, value);
      case kStartGroup:
        return group(p, end, key.number, depth_left);
      default:
        return fail("end-group key outside a group");
    }
  }

  // At most 10 bytes, the tenth 0 or 1.
  bool read_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& value) {
    if (p != end && *p < 0x80) {
      value = *p++;
      return true;
    }
    return read_long_varint(p, end, value) != 0;
  }

private:
  [[gnu::cold, gnu::noinline]] bool fail(std::string description) {
    fault.emplace(std::move(description));
    return false;
  }

  [[gnu::cold, gnu::noinline]] bool enclosed(const MessageRule& rule, const FieldRule& field) {
    fault->within(rule.name, field.name);
    return false;
  }

  [[gnu::cold, gnu::noinline]] bool cut_off(std::uint64_t n, std::uint64_t left) {
    return fail(fmt::format("{}-byte value is cut off ({} left)", n, left));
  }

  [[gnu::cold, gnu::noinline]] bool past_end(std::uint64_t length, std::uint64_t left) {
    return fail(fmt::format("length {} runs past the end ({} left)", length, left));
  }

  [[gnu::cold, gnu::noinline]] bool too_deep() {
    return fail(fmt::format("nested deeper than {} levels", kNestingBudget));
  }

  // Returns the number of bytes read, 0 on a fault.
  [[gnu::noinline]] std::size_t read_long_varint(const std::uint8_t*& p, const std::uint8_t* end,
                                                 std::uint64_t& value) {
    value = 0;
    for (std::size_t i = 0;; ++i) {
      if (p + i == end) return fail("varint is cut off");
      const std::uint8_t b = p[i];
      if (i == 9 && b > 1) return fail("varint does not fit in 64 bits");
      value |= std::uint64_t(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        p += i + 1;
        return i + 1;
      }
    }
  }

  // A field the short way does not take: a longer key, an unknown field, another wire type
  // or a faulty key.
  [[gnu::noinline]] bool general_field(const MessageRule& rule, const std::uint8_t*& p, const std::uint8_t* end,
                                       int depth_left) {
    Key key{};
    if (!read_key(p, end, key)) return false;
    const FieldRule* field = rule.find(key.number);
    if (!field) {
      parser_ready = false;
      return skip_value(p, end, key, depth_left);
    }
    if (key.wire != static_cast<std::uint32_t>(field->wire)) {
      fail(fmt::format("{} value where a {} one belongs", wire_type_name(key.wire),
                       wire_type_name(static_cast<std::uint32_t>(field->wire))));
      return enclosed(rule, *field);
    }
    if (!value(p, end, *field, depth_left)) return enclosed(rule, *field);
    return true;
  }

  bool read_key(const std::uint8_t*& p, const std::uint8_t* end, Key& key) {
    std::uint64_t value;
    if (p != end && *p < 0x80) {
      value = *p++;
    } else {
      const std::size_t size = read_long_varint(p, end, value);
      if (size == 0) return false;
      if (size > kParserVarintBytes) parser_ready = false;
      if (value > kMaxKey) return fail(fmt::format("key {} does not fit in 32 bits", value));
    }
    key.wire = value & 7;
    key.number = static_cast<std::uint32_t>(value >> 3);
    if (key.wire > 5) return fail(fmt::format("invalid wire type {}", key.wire));
    if (key.number == 0) return fail("field number 0");
    return true;
  }

  // A length prefix whose bytes are all present.
  bool read_length(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& length) {
    if (p != end && *p < 0x80) {
      length = *p++;
    } else {
      const std::size_t size = read_long_varint(p, end, length);
      if (size == 0) return false;
      if (size > kParserVarintBytes) parser_ready = false;
    }
    const auto left = static_cast<std::uint64_t>(end - p);
    if (length > left) return past_end(length, left);
    return true;
  }

  bool skip(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t n) {
    const auto left = static_cast<std::uint64_t>(end - p);
    if (n > left) return cut_off(n, left);
    p += n;
    return true;
  }

  // The value of a known field that arrived with its own wire type.
  bool value(const std::uint8_t*& p, const std::uint8_t* end, const FieldRule& field, int depth_left) {
    std::uint64_t length;
    switch (field.action) {
      case KeyAction::Varint:
        return read_varint(p, end, length);
      case KeyAction::Fixed32:
        return skip(p, end, 4);
      case KeyAction::Fixed64:
        return skip(p, end, 8);
      default:
        break;
    }
    if (!read_length(p, end, length)) return false;
    const std::uint8_t* content = p;
    p += length;
    switch (field.action) {
      case KeyAction::String:
        if (strings_ == Strings::Check && !valid_utf8(content, length)) return fail("string is not valid UTF-8");
        return true;
      case KeyAction::Message:
        if (depth_left == 0) return too_deep();
        return message(*field.message, content, p, depth_left - 1);
      default:
        return true;
    }
  }

  // Skips a group up to its matching end-group key; the group uses one nesting level.
  bool group(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t number, int depth_left) {
    if (depth_left == 0) return too_deep();
    while (true) {
      if (p == end) return fail(fmt::format("group of field {} is not closed", number));
      Key key{};
      if (!read_key(p, end, key)) return false;
      if (key.wire == kEndGroup) {
        if (key.number == number) return true;
        return fail(fmt::format("end-group key of field {} inside the group of field {}", key.number, number));
      }
      if (!skip_value(p, end, key, depth_left - 1)) return false;
    }
  }

  Strings strings_;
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
void rewrite(const MessageRule& rule, const std::uint8_t* p, const std::uint8_t* end, std::string& out) {
  Checker reader(Strings::LeaveToParser);
  while (p != end) {
    std::uint64_t key;
    reader.read_varint(p, end, key);
    const Key parts{static_cast<std::uint32_t>(key >> 3), static_cast<std::uint32_t>(key & 7)};
    const std::uint8_t* value = p;
    reader.skip_value(p, end, parts, kNestingBudget);
    const FieldRule* field = rule.find(parts.number);
    if (!field) continue;
    put_varint(out, key);
    if (parts.wire != kLen) {
      append(out, value, p);
      continue;
    }
    std::uint64_t length;
    reader.read_varint(value, p, length);
    if (field->message) {
      std::string inner;
      rewrite(*field->message, value, p, inner);
      put_varint(out, inner.size());
      out += inner;
    } else {
      put_varint(out, length);
      append(out, value, p);
    }
  }
}

}  // namespace

base::Result<Verdict, DecodeError> check(std::span<const std::uint8_t> body, Strings strings) {
  Checker checker(strings);
  if (!checker.message(kEnvelopeRule, body.data(), body.data() + body.size(), kNestingBudget)) {
    return base::unexpected(std::move(*checker.fault));
  }
  return Verdict{checker.parser_ready};
}

std::string parser_form(std::span<const std::uint8_t> body) {
  std::string out;
  out.reserve(body.size());
  rewrite(kEnvelopeRule, body.data(), body.data() + body.size(), out);
  return out;
}

}  // namespace proto::wire
