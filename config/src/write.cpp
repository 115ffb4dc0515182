// Writing a Config as one TOML document: sections in a fixed order, and only the keys
// whose omission is part of the format left out.
#include "base/text.hpp"
#include "config/config.hpp"

#include <fmt/format.h>

namespace config {

namespace {

// A TOML basic string. Texts that are not valid UTF-8 are written with U+FFFD in place of
// the broken sequences, so that the file always reads back.
std::string toml_string(std::string_view raw) {
  // Replacing broken sequences first means that the loop below copies only valid UTF-8.
  const std::string text = base::lossy_utf8(raw);
  std::string out = "\"";
  for (const char ch : text) {
    // Unsigned, since plain char may be signed: byte 0xD0 would then be negative, pass the test
    // for c < 0x20 and be escaped as a control character.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Quotes what a bare key can't hold. A serial a.b left bare in [devices.a.b] would be read as a
// table b inside a, so it is written as [devices."a.b"].
std::string toml_key(std::string_view key) { return is_bare_key(key) ? std::string(key) : toml_string(key); }

template <class Range>
std::string string_array(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    out += toml_string(item);
    first = false;
  }
  return out + "]";
}

// A bool passed straight to Writer::key would convert to the integer overload and come out as 1 or
// 0, which is not a TOML boolean.
std::string flag(bool value) { return value ? "true" : "false"; }

// Collects the document in out_. Names and text values go in as they are, so the caller must
// encode them first, with toml_key, toml_string, string_array or flag.
class Writer {
public:
  void key(std::string_view name, std::string_view value) { fmt::format_to(std::back_inserter(out_), "{} = {}\n", name, value); }
  void key(std::string_view name, std::uint64_t value) { fmt::format_to(std::back_inserter(out_), "{} = {}\n", name, value); }

  void header(std::string_view name) { start_block(fmt::format("[{}]", name)); }
  void array_header(std::string_view name) { start_block(fmt::format("[[{}]]", name)); }

  std::string take() { return std::move(out_); }

private:
  void start_block(const std::string& header) {
    if (!out_.empty()) out_ += '\n';
    out_ += header;
    out_ += '\n';
  }
  std::string out_;
};

}  // namespace

std::string Config::serialize() const {
  Writer w;
  // Has to come before the first header, because TOML gives a key that follows a header to that
  // table.
  if (!bluetooth_audio.empty()) w.key("bluetooth_audio", string_array(bluetooth_audio));

  w.header("devices");
  for (const auto& [serial, device] : devices) {
    w.header("devices." + toml_key(serial));
    if (device.name) w.key("name", toml_string(*device.name));
    // Written only when false. A device with no name and full mode on still gets its header, so
    // its serial stays in the file.
    if (!device.full_mode) w.key("full_mode", flag(false));
  }

  w.header("notifications");
  if (!notifications.muted.empty()) w.key("muted", string_array(notifications.muted));

  w.header("video");
  w.key("max_size", video.max_size);
  w.key("bit_rate", video.bit_rate);
  w.key("max_fps", video.max_fps);

  w.header("link");
  // Must precede the [[link.paired]] blocks, or port would become a key of the last record.
  w.key("port", link.port);
  for (const auto& p : link.paired) {
    w.array_header("link.paired");
    w.key("id", toml_string(p.id));
    w.key("name", toml_string(p.name));
    w.key("secret_sha256", toml_string(p.secret_sha256));
    if (p.serial) w.key("serial", toml_string(*p.serial));
  }

  w.header("update");
  w.key("check", flag(update.check));

  w.header("webcam");
  w.key("front", flag(webcam.front));
  w.key("height", webcam.height);
  w.key("wide", flag(webcam.wide));
  w.key("max_fps", webcam.max_fps);
  w.key("mic", flag(webcam.mic));
  w.key("rotation", webcam.rotation);
  w.key("mirror", flag(webcam.mirror));

  w.header("ui");
  w.key("language", toml_string(ui.language));
  return w.take();
}

}  // namespace config
