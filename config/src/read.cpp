// Reading a TOML document into a Config: unknown keys are skipped, missing keys take their
// defaults, values are taken as they stand with no conversion between kinds, and a section
// or entry may be given as an array whose elements are its keys by position.
#define TOML_HEADER_ONLY 1
// Must stand before the include. parse() then returns a result to test instead of throwing, and
// from_toml depends on that test.
#define TOML_EXCEPTIONS 0
// Lets toml++ accept syntax beyond the TOML release it otherwise holds to, so find_deep_key has to
// cope with that syntax too.
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#include <toml++/toml.h>

#include "base/text.hpp"
#include "config/config.hpp"
#include "nesting.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace config {

namespace {

// A fault found in a valid TOML document, located at a node.
struct Fault {
  toml::source_region where;
  std::string message;
};

// A reader stops at its first fault and the readers above it hand that fault on unchanged, so a
// document gives one error and never a half-filled Config.
template <class T>
using Read = base::Result<T, Fault>;

Fault fault(const toml::node& node, std::string message) { return {node.source(), std::move(message)}; }

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  auto text = fmt::format("{}", v);
  // Keeps a whole float apart from an integer in the message: 3.0 shows as `3.0`, not `3`. Text
  // with an exponent, such as 1e+30, needs no suffix.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// The value found, as the reader describes it in a type or range message.
std::string describe(const toml::node& node) {
  // The type test ensures that the as_ call in its case is not null. The first star then reaches
  // the typed node and the second its value.
  switch (node.type()) {
    case toml::node_type::string: return "string " + base::quoted(**node.as_string());
    case toml::node_type::integer: return fmt::format("integer `{}`", **node.as_integer());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", format_float(**node.as_floating_point()));
    case toml::node_type::boolean: return fmt::format("boolean `{}`", **node.as_boolean());
    case toml::node_type::array: return "sequence";
    default: return "map";  // tables, dates and times
  }
}

// `check = 1` under [update] gives "invalid type: integer `1`, expected a boolean".
Fault invalid_type(const toml::node& node, std::string_view expected) {
  return fault(node, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

Read<std::string> read_string(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return base::unexpected(invalid_type(node, "a string"));
}

Read<bool> read_bool(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return base::unexpected(invalid_type(node, "a boolean"));
}

template <class U>
Read<U> read_unsigned(const toml::node& node, std::string_view expected) {
  const auto* i = node.as_integer();
  if (!i) return base::unexpected(invalid_type(node, expected));
  const std::int64_t v = i->get();
  // Numbers out of range are refused, not cut to size: cast to u16, 65536 would silently become 0.
  // The message keeps the number, as in "invalid value: integer `70000`, expected u16".
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max()) {
    return base::unexpected(fault(node, fmt::format("invalid value: {}, expected {}", describe(node), expected)));
  }
  return static_cast<U>(v);
}

Read<std::uint32_t> read_u32(const toml::node& node) { return read_unsigned<std::uint32_t>(node, "u32"); }
Read<std::uint16_t> read_u16(const toml::node& node) { return read_unsigned<std::uint16_t>(node, "u16"); }

Read<std::vector<std::string>> read_strings(const toml::node& node) {
  const auto* array = node.as_array();
  if (!array) return base::unexpected(invalid_type(node, "a sequence"));
  std::vector<std::string> out;
  for (const auto& element : *array) {
    // One element of the wrong kind fails the whole list, and the fault points at that element,
    // not at the array.
    auto s = read_string(element);
    if (!s) return base::unexpected(std::move(s).error());
    out.push_back(std::move(*s));
  }
  return out;
}

// One key of a structure: its name and how its value is read into the record.
template <class T>
struct Field {
  std::string_view key;
  std::function<base::Result<void, Fault>(const toml::node&, T&)> read;
  bool required = false;
};

// The value read only has to be assignable to the member, so choose the reader by the member's
// exact type: read_u32 on a 16-bit member would compile and cut large values.
template <class T, class V, class R>
Field<T> field(std::string_view key, V T::*member, R (*reader)(const toml::node&), bool required = false) {
  return {key,
          [member, reader](const toml::node& node, T& out) -> base::Result<void, Fault> {
            auto v = reader(node);
            if (!v) return base::unexpected(std::move(v).error());
            out.*member = std::move(*v);
            return {};
          },
          required};
}

// Entries of a table in document order, so the first fault reported is the first one written.
std::vector<std::pair<std::string_view, const toml::node*>> in_document_order(const toml::table& table) {
  // Keys and nodes are borrowed from `table`, which must outlive the result.
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  for (const auto& [key, node] : table) entries.emplace_back(key.str(), &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.second->source().begin;
    const auto& pb = b.second->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return entries;
}

// A structure given as a table (by key) or as an array (by position).
template <class T>
Read<T> read_struct(const toml::node& node, std::string_view name, const std::vector<Field<T>>& fields) {
  T out{};
  if (const auto* table = node.as_table()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : in_document_order(*table)) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        seen[i] = true;
        if (auto r = fields[i].read(*value, out); !r) return base::unexpected(std::move(r).error());
      }
    }
    // Checked after the values are read, so a bad value is reported ahead of a missing key. The
    // fault points at the table, since an absent key has no position.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) {
        return base::unexpected(fault(node, fmt::format("missing field `{}`", fields[i].key)));
      }
    }
    return out;
  }
  if (const auto* array = node.as_array()) {
    const std::size_t count = array->size();
    // The position in `fields` picks the element, so the order of each field list is part of the
    // file format, and a field inserted in the middle shifts the later ones. A pairing record
    // given as ["a", "b", "c"] sets id, name and secret_sha256 and leaves serial alone; elements
    // beyond the last field are ignored.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= count) {
        if (fields[i].required) {
          return base::unexpected(
              fault(node, fmt::format("invalid length {}, expected struct {} with {} elements", count, name,
                                      fields.size())));
        }
        // Ends at the first optional field without an element and looks no further, so required
        // fields must be listed ahead of optional ones, as read_paired_entry does.
        break;
      }
      if (auto r = fields[i].read(*array->get(i), out); !r) return base::unexpected(std::move(r).error());
    }
    return out;
  }
  return base::unexpected(invalid_type(node, fmt::format("struct {}", name)));
}

// TOML has no null, so a key that is present always sets the optional, even to an empty string.
// For serials, LinkConfig's methods treat that empty string as no serial.
Read<std::optional<std::string>> read_optional_string(const toml::node& node) {
  auto s = read_string(node);
  if (!s) return base::unexpected(std::move(s).error());
  return std::optional<std::string>(std::move(*s));
}

Read<DeviceConfig> read_device(const toml::node& node) {
  static const std::vector<Field<DeviceConfig>> fields{
      field("name", &DeviceConfig::name, read_optional_string),
      field("full_mode", &DeviceConfig::full_mode, read_bool),
  };
  return read_struct(node, "DeviceConfig", fields);
}

// The keys here are data, not field names, so no key is unknown and, unlike in read_struct, an
// array is refused.
Read<std::map<std::string, DeviceConfig>> read_devices(const toml::node& node) {
  const auto* table = node.as_table();
  if (!table) return base::unexpected(invalid_type(node, "a map"));
  std::map<std::string, DeviceConfig> out;
  for (const auto& [key, value] : in_document_order(*table)) {
    auto device = read_device(*value);
    if (!device) return base::unexpected(std::move(device).error());
    // Cannot drop an entry, as the parser has already refused a key defined twice.
    out.emplace(std::string(key), std::move(*device));
  }
  return out;
}

Read<std::set<std::string>> read_string_set(const toml::node& node) {
  auto list = read_strings(node);
  if (!list) return base::unexpected(std::move(list).error());
  // Repeated strings collapse into one and the order in the file is lost.
  return std::set<std::string>(list->begin(), list->end());
}

Read<NotificationsConfig> read_notifications(const toml::node& node) {
  static const std::vector<Field<NotificationsConfig>> fields{
      field("muted", &NotificationsConfig::muted, read_string_set),
  };
  return read_struct(node, "NotificationsConfig", fields);
}

Read<VideoConfig> read_video(const toml::node& node) {
  static const std::vector<Field<VideoConfig>> fields{
      field("max_size", &VideoConfig::max_size, read_u32),
      field("bit_rate", &VideoConfig::bit_rate, read_u32),
      field("max_fps", &VideoConfig::max_fps, read_u32),
  };
  return read_struct(node, "VideoConfig", fields);
}

Read<LinkPaired> read_paired_entry(const toml::node& node) {
  // The only structure with required keys. A record lacking one of them fails the whole document;
  // it is not skipped.
  static const std::vector<Field<LinkPaired>> fields{
      field("id", &LinkPaired::id, read_string, true),
      field("name", &LinkPaired::name, read_string, true),
      field("secret_sha256", &LinkPaired::secret_sha256, read_string, true),
      field("serial", &LinkPaired::serial, read_optional_string),
  };
  return read_struct(node, "LinkPaired", fields);
}

// Records keep their file order, and two with the same id are both kept: add_paired removes
// clashes only with the record it adds.
Read<std::vector<LinkPaired>> read_paired(const toml::node& node) {
  const auto* array = node.as_array();
  if (!array) return base::unexpected(invalid_type(node, "a sequence"));
  std::vector<LinkPaired> out;
  for (const auto& element : *array) {
    auto entry = read_paired_entry(element);
    if (!entry) return base::unexpected(std::move(entry).error());
    out.push_back(std::move(*entry));
  }
  return out;
}

Read<LinkConfig> read_link(const toml::node& node) {
  static const std::vector<Field<LinkConfig>> fields{
      field("port", &LinkConfig::port, read_u16),
      field("paired", &LinkConfig::paired, read_paired),
  };
  return read_struct(node, "LinkConfig", fields);
}

Read<UpdateConfig> read_update(const toml::node& node) {
  static const std::vector<Field<UpdateConfig>> fields{
      field("check", &UpdateConfig::check, read_bool),
  };
  return read_struct(node, "UpdateConfig", fields);
}

Read<WebcamConfig> read_webcam(const toml::node& node) {
  // Numbers are checked for the u32 range alone. A height of 500 is stored as 500, and
  // WebcamConfig::mode() turns it into 720 when asked.
  static const std::vector<Field<WebcamConfig>> fields{
      field("front", &WebcamConfig::front, read_bool),
      field("height", &WebcamConfig::height, read_u32),
      field("wide", &WebcamConfig::wide, read_bool),
      field("max_fps", &WebcamConfig::max_fps, read_u32),
      field("mic", &WebcamConfig::mic, read_bool),
      field("rotation", &WebcamConfig::rotation, read_u32),
      field("mirror", &WebcamConfig::mirror, read_bool),
  };
  return read_struct(node, "WebcamConfig", fields);
}

Read<UiConfig> read_ui(const toml::node& node) {
  static const std::vector<Field<UiConfig>> fields{
      field("language", &UiConfig::language, read_string),
  };
  return read_struct(node, "UiConfig", fields);
}

// No section is required, so an empty document gives a Config with its defaults.
Read<Config> read_config(const toml::node& node) {
  static const std::vector<Field<Config>> fields{
      field("devices", &Config::devices, read_devices),
      field("notifications", &Config::notifications, read_notifications),
      field("video", &Config::video, read_video),
      field("link", &Config::link, read_link),
      field("bluetooth_audio", &Config::bluetooth_audio, read_strings),
      field("update", &Config::update, read_update),
      field("webcam", &Config::webcam, read_webcam),
      field("ui", &Config::ui, read_ui),
  };
  return read_struct(node, "Config", fields);
}

// In UTF-8 the bytes after a character's first have the form 10xxxxxx, and the mask keeps just
// those top two bits. "é" is the bytes C3 A9 and counts once.
bool is_char_start(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), is_char_start));
}

// Byte offset of character `n` (counted from 0), or the size when the text is shorter.
std::size_t char_offset(std::string_view text, std::size_t n) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // `n` goes down only at the start of a character. For character 2 of "aéb" the starts are at
    // bytes 0, 1 and 3, so the result is 3.
    if (is_char_start(text[i]) && n-- == 0) return i;
  }
  return text.size();
}

// A longer line is quoted as this many characters around the fault, so that a file of one
// huge line does not make a message as large.
constexpr std::size_t max_quoted_chars = 200;
// Several bytes but one character, which is why the indent in render grows by 1 for it.
constexpr std::string_view cut_mark = "…";

// The message behind the position, with the offending line and a marker under the fault.
ParseError render(std::string_view text, const toml::source_region& where, std::string message) {
  // A region without a position holds zeros. Raising them to 1 also keeps `column - 1` below from
  // wrapping around.
  const std::size_t line = where.begin.line == 0 ? 1 : where.begin.line;
  const std::size_t column = where.begin.column == 0 ? 1 : where.begin.column;

  std::string_view content;
  std::size_t start = 0;
  for (std::size_t n = 1;; ++n) {
    const auto end = text.find('\n', start);
    // A line number past the end settles for the last line, so the loop ends whatever the region
    // says.
    if (n == line || end == std::string_view::npos) {
      content = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      break;
    }
    start = end + 1;
  }
  const std::size_t line_chars = char_count(content);
  // Characters from the fault to the end of the line, or 0 when the fault lies beyond it.
  const std::size_t rest = line_chars >= column - 1 ? line_chars - (column - 1) : 0;
  // The end column is exclusive: columns 8 to 13 give 5 marks. A region that runs over several
  // lines is marked to the end of its first line.
  std::size_t marks = where.end.line == where.begin.line && where.end.column > where.begin.column
                          ? where.end.column - where.begin.column
                          : rest;
  // At least one mark is drawn, so a fault at the very end of a line still shows.
  marks = std::max<std::size_t>(1, std::min(marks, rest));

  std::string quoted(content);
  // The quoted line has a space after its bar, so column 1 needs one space and column n needs n.
  std::size_t indent = column;
  if (line_chars > max_quoted_chars) {
    const std::size_t at = std::min(column - 1, line_chars);
    // Centres the window on the fault and slides it back inside the line near the end. In a line
    // of 1000 characters, column 501 gives first = 400, while column 981 gives 800 and not 880.
    const std::size_t first = std::min(at > max_quoted_chars / 2 ? at - max_quoted_chars / 2 : 0,
                                       line_chars - max_quoted_chars);
    const std::size_t last = first + max_quoted_chars;
    const std::size_t from = char_offset(content, first);
    // The window is counted in characters but cut in bytes, so both ends are converted; otherwise
    // a cut could split a multibyte character.
    const std::size_t to = from + char_offset(content.substr(from), max_quoted_chars);
    quoted = std::string(first > 0 ? cut_mark : "") + std::string(content.substr(from, to - from)) +
             std::string(last < line_chars ? cut_mark : "");
    // Column 501 with first = 400 gives 102: the leading space, the cut mark, and the 100
    // characters before the fault.
    indent = column - first + (first > 0 ? 1 : 0);
    // Marks stop where the window does, so they never run on under text that was cut away.
    marks = std::max<std::size_t>(1, std::min(marks, last > at ? last - at : 0));
  }

  const std::string number = std::to_string(line);
  const std::string gutter(number.size() + 1, ' ');
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", line, column);
  out += gutter + "|\n";
  out += number + " | " + quoted + "\n";
  out += gutter + "|" + std::string(indent, ' ') + std::string(marks, '^') + "\n";
  // Has to come before the return, which moves `message` away.
  out += message;
  return ParseError(line, column, std::move(message), std::move(out));
}

// Where a byte range of the text lies, as the reader gives positions: lines and columns
// counted from 1, columns in characters.
toml::source_region region_of(std::string_view text, std::size_t offset, std::size_t size) {
  // The scan skips two bytes for an escape and may end past the text, so both values are clamped.
  // The offset goes first, since the size limit is computed from it.
  offset = std::min(offset, text.size());
  size = std::min(size, text.size() - offset);
  // Finds the line end before the offset. At offset 0, `offset - 1` would wrap around and search
  // the whole text.
  const auto line_end = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
  const std::size_t from = line_end == std::string_view::npos ? 0 : line_end + 1;
  const auto line = static_cast<toml::source_index>(std::count(text.begin(), text.begin() + from, '\n') + 1);
  const auto column = static_cast<toml::source_index>(char_count(text.substr(from, offset - from)) + 1);
  const auto width = static_cast<toml::source_index>(char_count(text.substr(offset, size)));
  return {{line, column}, {line, static_cast<toml::source_index>(column + width)}, nullptr};
}

}  // namespace

base::Result<Config, ParseError> Config::from_toml(std::string_view text) {
  // Must come before toml::parse, because a stack overflow inside it could not be returned as an
  // error.
  if (const auto deep = find_deep_key(text)) {
    return base::unexpected(render(text, region_of(text, deep->offset, deep->size),
                                   fmt::format("key nested deeper than {} levels", max_key_depth)));
  }
  auto parsed = toml::parse(text);
  if (!parsed) {
    const auto& e = parsed.error();
    return base::unexpected(render(text, e.source(), std::string(e.description())));
  }
  // The readers copy what they keep, so the Config does not depend on the parsed tree, which ends
  // with this function.
  auto config = read_config(parsed.table());
  if (!config) {
    auto f = std::move(config).error();
    return base::unexpected(render(text, f.where, std::move(f.message)));
  }
  return std::move(*config);
}

}  // namespace config
