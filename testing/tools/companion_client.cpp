// Stands in for the phone's companion app on the link: pairs, authenticates, sends and receives
// files and the phone's messages, misbehaves on purpose, and drives many phones at once.
// It frames the generated Envelope itself, so it shares no code with the server it tests.
//
//   companion_client MODE [ARGS] --port PORT --fp SHA256HEX [options]
//
// Every event is one line on standard output: an event word, then key=value pairs; a value with a
// space, quote, backslash, "=" or control character is written as a JSON string.
// Exit status: 0 done, 1 refused or failed by the computer, 2 usage, 3 connection/TLS/time limit,
// 4 certificate fingerprint mismatch.
#include "tarnquill.pb.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
namespace v1 = tarnquill::v1;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Makes an operation return its error code as the first element of a tuple. The code below then
// turns errors into a Failure with its own text and exit code where one is needed.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The file bytes put in one FileChunk; a file's last chunk may be shorter.
constexpr std::size_t kChunk = 262'144;
// The largest body that read() accepts; one more than this is the default length that the "huge"
// malformed frame announces.
constexpr std::uint32_t kMaxBody = 16'777'216;

// These values serve both as Failure::code and as the exit status of the process.
enum Exit { kOk = 0, kRefused = 1, kUsage = 2, kConnection = 3, kFingerprint = 4 };

// What the tool throws to stop with a given exit status. It is not a std::exception, so handlers
// must name it. A kUsage failure goes to standard error; the other codes become a "failed" line on
// standard output.
struct Failure {
  int code;
  std::string text;
};

// ---- output ----

std::mutex out_mutex;

// The lock covers the text, the newline and the flush, so lines from the worker threads of load
// mode cannot mix, and a reading test gets each line at once.
void emit(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << '\n' << std::flush;
}

// Leaves simple values bare and quotes the rest: abc stays abc, "a b" gets quotes, and an empty
// value becomes "" so that the key still has something after its "=". Bytes from 0x80 up count as
// plain, so UTF-8 text passes unchanged.
std::string value_text(std::string_view v) {
  const bool plain = !v.empty() && std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '"' || c == '\\' || c == '=';
  });
  if (plain) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Collects one output line: calls append " key=value" and return the line for chaining, and
// nothing is written until print(). The event word and the keys are put in as they are, so they
// must not need quoting.
class Line {
 public:
  explicit Line(std::string_view event) : text_(event) {}
  Line& operator()(std::string_view key, std::string_view value) {
    text_.append(" ").append(key).append("=").append(value_text(value));
    return *this;
  }
  Line& operator()(std::string_view key, const std::string& value) { return (*this)(key, std::string_view(value)); }
  // A literal converts equally well to string_view and to std::string, so without this overload
  // such a call would be ambiguous.
  Line& operator()(std::string_view key, const char* value) { return (*this)(key, std::string_view(value)); }
  // Takes bool as well, which prints as 1 or 0.
  template <std::integral T>
  Line& operator()(std::string_view key, T value) {
    text_.append(" ").append(key).append("=").append(std::to_string(value));
    return *this;
  }
  // Prints three decimals and no quotes: 1.5 becomes 1.500.
  Line& seconds(std::string_view key, double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", value);
    text_.append(" ").append(key).append("=").append(buf);
    return *this;
  }
  void print() const { emit(text_); }

 private:
  std::string text_;
};

// ---- small helpers ----

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    // The high half comes first: byte 0xa7 gives "a7". Without the unsigned copy, a byte from 0x80
    // up could be negative and index before the table.
    out += digits[u >> 4];
    out += digits[u & 15];
  }
  return out;
}

// Undoes to_hex and also takes capital digits. Empty input gives an empty string, not nullopt, so
// a missing token loads as an empty one.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    // Both characters must be digits: "4g" parses as 4 but stops after one character, so it is
    // refused.
    if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Throws when OpenSSL has no random bytes to give, so a caller never goes on with the zeros the
// string starts with.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw Failure{kConnection, "no random bytes"};
  return out;
}

std::uint64_t random_u64() {
  const auto bytes = random_bytes(8);
  std::uint64_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// A running SHA-256 for data that arrives in pieces. Call update() as often as needed and hex()
// once at the end, since that finalizes the context. The unique_ptr makes the object movable but
// not copyable, and Incoming relies on moving it.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
    return to_hex(std::string_view(reinterpret_cast<const char*>(out.data()), n));
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A duration of zero gives 0 in place of a division by zero.
std::uint64_t per_second(std::uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds) : 0;
}

// ---- command line ----

struct Options {
  std::string mode;
  std::vector<std::string> args;
  // Keeps each value of a repeated option in command-line order. get() returns the last and all()
  // returns the whole list: after --action A --action B they give B, and both.
  std::map<std::string, std::vector<std::string>> values;
  std::set<std::string> flags;

  bool has(const std::string& key) const { return values.contains(key); }
  std::string get(const std::string& key, std::string fallback = "") const {
    const auto it = values.find(key);
    return it == values.end() ? fallback : it->second.back();
  }
  const std::vector<std::string>& all(const std::string& key) const {
    // A shared empty list, so that the returned reference stays valid when the option is absent.
    static const std::vector<std::string> none;
    const auto it = values.find(key);
    return it == values.end() ? none : it->second;
  }
  bool flag(const std::string& key) const { return flags.contains(key); }
  std::uint64_t number(const std::string& key, std::uint64_t fallback) const {
    if (!has(key)) return fallback;
    const auto text = get(key);
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be one number that fits 64 bits: "12x", "-5" and an empty value are
    // refused.
    if (ec != std::errc() || end != text.data() + text.size()) throw Failure{kUsage, "--" + key + " needs a number"};
    return v;
  }
  double seconds(const std::string& key, double fallback) const {
    if (!has(key)) return fallback;
    try {
      return std::stod(get(key));
    } catch (const std::exception&) {
      throw Failure{kUsage, "--" + key + " needs a number of seconds"};
    }
  }
};

// The two sets decide how parse() reads an option: names here stand alone, names in kValueFlags
// need a value, and a name in neither is refused. A new option has to be entered in one of them
// before the modes can ask for it.
const std::set<std::string> kBoolFlags{"quiet", "tls", "hello", "snapshot", "sensitive", "notification-access",
                                        "post-notifications", "battery-unrestricted", "sms", "events"};
const std::set<std::string> kValueFlags{
    "host", "port", "fp", "state", "token", "id", "name", "serial", "code", "download-dir", "timeout", "for",
    "kind", "length", "key", "package", "app", "title", "text", "icon", "action", "reply-action", "open-action",
    "posted-ms", "category", "remove", "file-name", "phones", "state-dir", "files", "size", "clipboards", "threads",
    "records", "repeat", "every-ms", "during-file", "notifications", "retries", "source"};

// Takes the first argument as the mode, then sorts the rest into options and positional arguments,
// which may be mixed. It does not check whether an option suits the mode.
Options parse(int argc, char** argv) {
  if (argc < 2) throw Failure{kUsage, "no mode given"};
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (!arg.starts_with("--")) {
      o.args.push_back(arg);
      continue;
    }
    arg.erase(0, 2);
    std::optional<std::string> value;
    // Splits at the first "=", so the value may contain more of them: --text=a=b sets text to
    // "a=b".
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    // A flag with a value, such as --quiet=1, fails this test, is not in the other set either, and
    // ends as an unknown option.
    if (kBoolFlags.contains(arg) && !value) {
      o.flags.insert(arg);
    } else if (kValueFlags.contains(arg)) {
      if (!value) {
        if (i + 1 >= argc) throw Failure{kUsage, "--" + arg + " needs a value"};
        // The next argument is taken as it stands, even when it begins with "--", so --title --x
        // sets the title to "--x".
        value = argv[++i];
      }
      o.values[arg].push_back(*value);
    } else {
      throw Failure{kUsage, "unknown option --" + arg};
    }
  }
  return o;
}

// ---- what a phone knows: its own identity, and the computer it paired with ----

struct State {
  std::string device_id, device_name, serial, pc_id, pc_name, fingerprint, token;  // token as raw bytes

  // Reads a file written by save(). Missing keys become empty strings, and the mode's own checks
  // decide whether it can run without them. A file that is not JSON, or has a value of the wrong
  // type, is reported as a usage failure.
  static State load(const fs::path& path) {
    std::ifstream in(path);
    if (!in) throw Failure{kUsage, "cannot read state file " + path.string()};
    try {
      const auto j = nlohmann::json::parse(in);
      // The initializers follow the declaration order of the fields, so reordering those would
      // silently swap values. The token starts empty and is filled after its hex text has been
      // checked.
      State s{j.value("device_id", ""), j.value("device_name", ""), j.value("serial", ""),
              j.value("pc_id", ""),     j.value("pc_name", ""),     j.value("fingerprint", ""), ""};
      const auto token = from_hex(j.value("token", ""));
      if (!token) throw Failure{kUsage, "bad token in state file " + path.string()};
      s.token = *token;
      return s;
    } catch (const nlohmann::json::exception& e) {
      throw Failure{kUsage, "bad state file " + path.string() + ": " + e.what()};
    }
  }

  // Written beside and renamed, so a killed run never leaves half a file.
  void save(const fs::path& path) const {
    const nlohmann::json j{{"device_id", device_id}, {"device_name", device_name}, {"serial", serial},
                           {"pc_id", pc_id},         {"pc_name", pc_name},         {"fingerprint", fingerprint},
                           {"token", to_hex(token)}};
    // The temporary file lies in the same directory, which keeps the rename within one file
    // system.
    const auto temp = fs::path(path.string() + ".tmp");
    {
      std::ofstream out(temp, std::ios::trunc);
      out << j.dump(2) << '\n';
      if (!out) throw Failure{kRefused, "cannot write state file " + path.string()};
    }
    // The stream was closed at the end of the block above, so its buffered bytes are out before
    // the file takes its final name.
    fs::rename(temp, path);
  }
};

// The state file (when given and present) with the command line's values over it.
State resolve_state(const Options& o) {
  State s;
  // A state file that does not exist yet is no error: pair names the file that it will create.
  if (o.has("state") && fs::exists(o.get("state"))) s = State::load(o.get("state"));
  if (o.has("id")) s.device_id = o.get("id");
  if (o.has("name")) s.device_name = o.get("name");
  if (o.has("serial")) s.serial = o.get("serial");
  // Lowered because it is later compared as text with the output of to_hex(), which uses small
  // letters.
  if (o.has("fp")) s.fingerprint = lower(o.get("fp"));
  if (o.has("token")) {
    const auto token = from_hex(o.get("token"));
    if (!token) throw Failure{kUsage, "--token needs hex digits"};
    s.token = *token;
  }
  return s;
}

// ---- one TLS connection carrying frames ----

struct Target {
  std::string host;
  std::string port;
  // In seconds, and applied to single steps: each address tried, the handshake, and each wait for
  // an answer get the full time.
  double timeout;
  std::string source;  // the local address to connect from; empty: the system's choice
};

int verify_fingerprint(X509_STORE_CTX* store, void*);

// One connection to the computer. Call connect_tcp(), then handshake(), then read() and write(). A
// single coroutine may read while several write, because lock_ lines the writers up. The SSL
// object and a pending time limit both hold this address, so a Link must stay where it was built
// and outlive its operations.
class Link {
 public:
  Link(asio::any_io_executor ex, ssl::context& ctx, std::string expected_fp)
      : tls_(ex, ctx), expected_fp_(std::move(expected_fp)), lock_(ex, 1), watchdog_(ex) {
    // The certificate callback gets no Link from OpenSSL; this entry lets it find the one that its
    // SSL object belongs to.
    SSL_set_ex_data(tls_.native_handle(), link_index(), this);
  }

  // Asio keeps its own pointer in the connection's app data, so ours has an index of its own.
  static int link_index() {
    // A static local is initialized once even with several threads, so the process registers a
    // single index.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }

  tcp::socket& socket() { return tls_.next_layer(); }
  const std::string& seen_fp() const { return seen_fp_; }
  const std::string& expected_fp() const { return expected_fp_; }
  void set_seen_fp(std::string fp) { seen_fp_ = std::move(fp); }
  // These counters cover the length prefixes and bodies, not what TLS adds on the wire.
  std::uint64_t bytes_out() const { return bytes_out_; }
  std::uint64_t bytes_in() const { return bytes_in_; }

  // A time limit for what follows: when it passes the socket is closed, so every pending
  // operation fails, and the failure is reported as the limit.
  void arm(double seconds, std::string what) {
    // Setting the expiry cancels the wait in progress, so a second arm() replaces the first; one
    // limit runs at a time.
    watchdog_.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    watchdog_.async_wait([this, what = std::move(what)](error_code ec) {
      // An error means the limit was cancelled or replaced, so the socket stays open.
      if (ec) return;
      // Set before the close, so the operations that the close makes fail find the reason in
      // failure().
      expired_ = what;
      close();
    });
  }
  void disarm() { watchdog_.cancel(); }

  // Once a limit has passed, its name replaces the text of the failed operation: the message
  // becomes "timed out in the TLS handshake" and not "read" with a cancelled-operation error.
  Failure failure(std::string text, const error_code& ec) const {
    if (!expired_.empty()) return {kConnection, "timed out " + expired_};
    return {kConnection, text + ": " + ec.message()};
  }

  // receive_buffer: a socket receive buffer size to set before connecting, 0 for the default.
  awaitable<void> connect_tcp(const Target& t, int receive_buffer = 0) {
    tcp::resolver resolver(tls_.get_executor());
    auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, use_tuple);
    if (rec) throw Failure{kConnection, "cannot resolve " + t.host + ": " + rec.message()};
    // A starting error makes an empty address list end as a failure rather than pass for a
    // connection.
    error_code ec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      // Drops the socket of the attempt before, so it can be opened anew for this address, which
      // may be of the other IP version.
      close();
      socket().open(entry.endpoint().protocol());
      if (!t.source.empty()) {
        error_code bad;
        const auto from = asio::ip::make_address(t.source, bad);
        // Port 0 leaves the local port to the system. An address that does not parse and one that
        // cannot be bound both end in bad and share the message below.
        if (!bad) socket().bind(tcp::endpoint(from, 0), bad);
        if (bad) throw Failure{kConnection, "cannot connect from " + t.source + ": " + bad.message()};
      }
      // Must come before connecting, because the window scale that TCP derives from the buffer
      // size is settled in its opening handshake.
      if (receive_buffer > 0) socket().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
      arm(t.timeout, "connecting");
      std::tie(ec) = co_await socket().async_connect(entry.endpoint(), use_tuple);
      disarm();
      if (!ec) break;
    }
    if (ec) throw failure("connect to " + t.host + ":" + t.port, ec);
    // Sends small frames at once, where TCP might otherwise hold them until earlier data is
    // acknowledged.
    socket().set_option(tcp::no_delay(true));
  }

  awaitable<void> handshake(const Target& t) {
    arm(t.timeout, "in the TLS handshake");
    auto [ec] = co_await tls_.async_handshake(ssl::stream_base::client, use_tuple);
    disarm();
    // Looked at before ec, since a mismatch also fails the handshake: this order gives exit status
    // 4 with both fingerprints instead of a general TLS error with 3. seen_fp_ is empty when no
    // certificate was digested.
    if (!seen_fp_.empty() && seen_fp_ != expected_fp_)
      throw Failure{kFingerprint, "certificate fingerprint mismatch: expected " + expected_fp_ + ", got " + seen_fp_};
    if (ec) throw failure("TLS handshake", ec);
  }

  std::string tls_version() { return SSL_get_version(tls_.native_handle()); }

  // One frame per call; frames of concurrent writers never interleave.
  awaitable<void> write(const v1::Envelope& env) {
    // The channel has room for one item and serves as a lock that a coroutine can wait on: sending
    // takes the place, and a second writer waits here until it is emptied below. The caller must
    // keep env unchanged and alive until the write returns.
    co_await lock_.async_send(error_code{}, asio::use_awaitable);
    const auto size = env.ByteSizeLong();
    // frame_ is shared by the writers and may be touched only while the lock is held. A body of
    // 300 bytes makes a frame of 304 that begins with 00 00 01 2c.
    frame_.resize(4 + size);
    put_length(frame_.data(), static_cast<std::uint32_t>(size));
    // Uses the sizes that ByteSizeLong() has just stored in the message, so that call must come
    // first and nothing may change env in between.
    env.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(frame_.data() + 4));
    auto [ec, n] = co_await asio::async_write(tls_, asio::buffer(frame_), use_tuple);
    bytes_out_ += n;
    // Frees the place before the error is thrown; otherwise a waiting writer would stay stuck
    // after a failed write.
    lock_.try_receive([](error_code) {});
    if (ec) throw failure("write", ec);
  }

  // Sends the bytes as they are, with no length added, so malformed frames can be built by the
  // caller. It takes the same lock as write(), and holds the bytes in its own frame while it is
  // suspended.
  awaitable<void> write_raw(std::string bytes) {
    co_await lock_.async_send(error_code{}, asio::use_awaitable);
    auto [ec, n] = co_await asio::async_write(tls_, asio::buffer(bytes), use_tuple);
    bytes_out_ += n;
    lock_.try_receive([](error_code) {});
    if (ec) throw failure("write", ec);
  }

  // Whether a frame was read; false at the end of the stream between frames.
  awaitable<bool> read(v1::Envelope& env) {
    std::array<unsigned char, 4> head{};
    auto [ec, n] = co_await asio::async_read(tls_, asio::buffer(head), use_tuple);
    bytes_in_ += n;
    // A clean end needs three things: no byte of a new frame, an end of stream, and no expired
    // limit. stream_truncated counts as one, since it means the TCP stream closed without TLS's
    // closing message.
    if (ec && n == 0 && (ec == asio::error::eof || ec == ssl::error::stream_truncated) && expired_.empty())
      co_return false;
    if (ec) throw failure(n == 0 ? "read" : "read (truncated frame)", ec);
    // Big-endian: 00 04 00 10 announces 262160 bytes.
    const std::uint32_t size = (std::uint32_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    // Checked before the buffer grows, so a wrong length cannot make us allocate up to 4 GiB.
    if (size > kMaxBody) throw Failure{kRefused, "frame of " + std::to_string(size) + " bytes announced"};
    body_.resize(size);
    auto [bec, bn] = co_await asio::async_read(tls_, asio::buffer(body_), use_tuple);
    bytes_in_ += bn;
    // Here an end of stream is a failure too, because a body was announced. A length of 0 reads
    // nothing and parses as an empty Envelope.
    if (bec) throw failure("read (truncated frame)", bec);
    if (!env.ParseFromArray(body_.data(), static_cast<int>(body_.size())))
      throw Failure{kRefused, "undecodable frame of " + std::to_string(size) + " bytes"};
    co_return true;
  }

  // Sends our end of the stream after the last frame; the computer's reply comes after it.
  void finish_sending() {
    // Ends the sending direction of TCP alone and sends no TLS closing message, so what the
    // computer still sends can be read.
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  void close() {
    error_code ignored;
    socket().close(ignored);
  }

  // Abortive close: the computer sees a connection reset instead of an end of stream.
  void reset() {
    error_code ignored;
    // Lingering for zero seconds is what turns the following close into a reset; data not yet sent
    // is dropped.
    socket().set_option(asio::socket_base::linger(true, 0), ignored);
    close();
  }

  // Writes the big-endian prefix that read() decodes: 262160 becomes 00 04 00 10.
  static void put_length(char* out, std::uint32_t n) {
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
  }

 private:
  ssl::stream<tcp::socket> tls_;
  std::string expected_fp_;
  std::string seen_fp_;
  asio::experimental::channel<void(error_code)> lock_;
  asio::steady_timer watchdog_;
  std::string expired_;
  std::string frame_;
  std::string body_;
  std::uint64_t bytes_out_ = 0;
  std::uint64_t bytes_in_ = 0;
};

// Replaces the chain check: the only certificate we trust is the one with the pinned fingerprint.
int verify_fingerprint(X509_STORE_CTX* store, void*) {
  // OpenSSL stores the SSL object in the verification context, and the constructor stored the Link
  // in the SSL object; together they lead from this callback to its connection.
  auto* ssl_conn = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* link = static_cast<Link*>(SSL_get_ex_data(ssl_conn, Link::link_index()));
  X509* cert = X509_STORE_CTX_get0_cert(store);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned n = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), md.data(), &n) != 1) return 0;
  // Recorded before the comparison, so that handshake() can tell a mismatch from other errors and
  // name what it got.
  link->set_seen_fp(to_hex(std::string_view(reinterpret_cast<const char*>(md.data()), n)));
  if (link->seen_fp() == link->expected_fp()) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

std::unique_ptr<ssl::context> make_tls_context() {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  // The minimum and the maximum are the same, so the handshake fails with a computer that does not
  // speak TLS 1.3.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  // Needed for the callback below to have force: without peer verification, a client's handshake
  // goes on even when the check fails.
  ctx->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_cert_verify_callback(ctx->native_handle(), verify_fingerprint, nullptr);
  return ctx;
}

// ---- a file's bytes, from disk or made up for load ----

class Source {
 public:
  virtual ~Source() = default;
  // Puts up to max bytes at into and returns how many; 0 means the end, and a smaller count than
  // asked for does not.
  virtual std::size_t read(char* into, std::size_t max) = 0;
};

class FileSource : public Source {
 public:
  explicit FileSource(const fs::path& path) : file_(std::fopen(path.c_str(), "rb")) {
    // A constructor that throws leaves no object to destroy, so the destructor never sees a null
    // file.
    if (file_ == nullptr) throw Failure{kUsage, "cannot open " + path.string()};
  }
  ~FileSource() override { std::fclose(file_); }
  std::size_t read(char* into, std::size_t max) override {
    const auto n = std::fread(into, 1, max, file_);
    // fread returns 0 for the end and for an error alike; ferror tells them apart, so a failed
    // read does not pass for a complete file.
    if (n == 0 && std::ferror(file_)) throw Failure{kUsage, "read error"};
    return n;
  }

 private:
  std::FILE* file_;
};

class PatternSource : public Source {
 public:
  // The low bit is set because a state of zero would produce zeros forever. The seeds from
  // load_seed() are odd already and stay as they are.
  PatternSource(std::uint64_t size, std::uint64_t seed) : left_(size), state_(seed | 1) {}
  std::size_t read(char* into, std::size_t max) override {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max, left_));
    // Each step makes eight bytes, and the last copies what is left: 20 bytes take 8, 8 and 4. As
    // kChunk is a multiple of 8, a file's pattern runs on across its chunks without dropped bytes.
    for (std::size_t i = 0; i < n; i += 8) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      std::memcpy(into + i, &state_, std::min<std::size_t>(8, n - i));
    }
    left_ -= n;
    return n;
  }

 private:
  std::uint64_t left_;
  std::uint64_t state_;
};

// ---- one phone's connection ----

struct Stats {
  // Phone counts these as it works, except the two byte totals, which its stats() takes from the
  // Link.
  std::uint64_t files_sent = 0, files_ok = 0, files_failed = 0, files_received = 0, clipboards_sent = 0;
  std::uint64_t clipboards_received = 0, notifications_sent = 0;
  std::uint64_t bytes_out = 0, bytes_in = 0;
};

// Plays one phone over one connection. The order is connect(), then pair(), or hello() and
// start_reading(), then sending and waiting, and at last finish() or abort(). Its coroutines share
// the fields without locks, so they must run on one thread or strand. The reader and the sender of
// results are detached and use this object, so it may go only after finish() or abort() has waited
// for them.
class Phone {
 public:
  Phone(asio::any_io_executor ex, ssl::context& ctx, const Options& o, State state, bool print)
      : ex_(ex), opt_(o), state_(std::move(state)), print_(print), link_(ex, ctx, state_.fingerprint), wake_(ex) {
    // Link has no use for these before connect(), while the fingerprint it got above comes from
    // state_; state_ must therefore stay declared ahead of link_.
    target_ = {o.get("host", "127.0.0.1"), o.get("port"), o.seconds("timeout", 10), o.get("source", "")};
    quiet_ = o.flag("quiet");
    if (o.has("download-dir")) download_dir_ = o.get("download-dir");
  }

  Link& link() { return link_; }
  const State& state() const { return state_; }
  // In load mode: what this phone receives is printed with its index, so cross-talk shows.
  void tag(std::size_t index) { tag_ = index; }
  // The counters are plain fields, so call this from the phone's own strand or after its work has
  // ended.
  Stats stats() const {
    Stats s = stats_;
    s.bytes_out = link_.bytes_out();
    s.bytes_in = link_.bytes_in();
    return s;
  }

  // Without tls it stops at the open TCP connection and leaves the handshake out, which the silent
  // mode uses.
  awaitable<void> connect(bool tls = true) {
    // In stalled mode a small window makes the computer's writes back up after little data.
    co_await link_.connect_tcp(target_, opt_.mode == "stalled" ? 4096 : 0);
    if (!tls) co_return;
    co_await link_.handshake(target_);
    if (print_) Line("connected")("tls", link_.tls_version())("fp", link_.seen_fp()).print();
  }

  // Asks to be paired and waits for the one answer, which uses the connection up: it is closed
  // whatever the answer says. The result is a copy of this phone's state with the computer's
  // identity and token added; state_ itself is unchanged, so a later hello() needs a new Phone.
  awaitable<State> pair(const std::string& code) {
    v1::Envelope env;
    auto* req = env.mutable_pair_request();
    req->set_code(code);
    req->set_device_id(state_.device_id);
    req->set_device_name(state_.device_name);
    req->set_serial(state_.serial);
    co_await link_.write(env);
    link_.arm(target_.timeout, "waiting for the pairing result");
    v1::Envelope reply;
    const bool got = co_await link_.read(reply);
    link_.disarm();
    link_.close();
    if (!got) throw Failure{kRefused, "connection closed without a pairing result"};
    if (!reply.has_pair_result()) throw Failure{kRefused, "answer to pairing was " + kind(reply)};
    const auto& r = reply.pair_result();
    if (!r.ok()) {
      if (print_) Line("pair-refused")("error", r.error()).print();
      throw Failure{kRefused, "pairing refused: " + r.error()};
    }
    State s = state_;
    s.pc_id = r.pc_id();
    s.pc_name = r.pc_name();
    // The secret is kept as raw bytes, as hello() sends it; save() turns it into hex.
    s.token = r.secret();
    if (print_) Line("paired")("pc_id", r.pc_id())("pc_name", r.pc_name())("id", s.device_id).print();
    co_return s;
  }

  // Introduces the phone with its token and reads the answer itself. It must therefore be done
  // before start_reading(), or two reads would run on one stream and take pieces of each other's
  // frames.
  awaitable<void> hello() {
    v1::Envelope env;
    auto* h = env.mutable_hello();
    h->set_protocol_version(1);
    h->set_component_version("0.1.0.110");
    h->set_role(2);
    h->set_device_id(state_.device_id);
    h->set_device_name(state_.device_name);
    h->set_auth_secret(state_.token);
    h->set_serial(state_.serial);
    co_await link_.write(env);
    link_.arm(target_.timeout, "waiting for the answer to Hello");
    v1::Envelope reply;
    const bool got = co_await link_.read(reply);
    link_.disarm();
    if (!got) throw Failure{kRefused, "connection closed without an answer to Hello"};
    // An Error message is the computer's refusal and is printed with its own text. A closed
    // connection or another kind of message also ends as refused, and an answering Hello is the
    // success.
    if (reply.has_error()) {
      if (print_) Line("error")("text", reply.error().message()).print();
      throw Failure{kRefused, "refused: " + reply.error().message()};
    }
    if (!reply.has_hello()) throw Failure{kRefused, "answer to Hello was " + kind(reply)};
    const auto& r = reply.hello();
    if (print_)
      Line("hello")("pc_id", r.device_id())("pc_name", r.device_name())("version", r.component_version())
          .print();
  }

  // From here on the computer's messages are read and handled in the background.
  void start_reading() {
    // Tells finish() and abort() that there is a reader whose end they must wait for.
    reading_ = true;
    asio::co_spawn(ex_, read_loop(), asio::detached);
  }

  awaitable<void> send(const v1::Envelope& env) { co_await link_.write(env); }

  // Sends FileStart, the chunks and FileEnd under one random id, and returns when the last is
  // written. The computer's verdict comes later through the reader; wait_for_results() waits for
  // it. Messages from other coroutines may go out between the chunks, since the write lock is held
  // per frame.
  awaitable<void> send_file(Source& source, const std::string& name, std::uint64_t size) {
    const auto id = random_u64();
    // Entered before the first write, because the computer may refuse the file while its chunks
    // are still going out, and file_result() ignores ids that are not in this set.
    awaiting_.insert(id);
    const auto start = Clock::now();
    v1::Envelope env;
    auto* fs = env.mutable_file_start();
    fs->set_id(id);
    fs->set_name(name);
    fs->set_size(size);
    co_await link_.write(env);
    // The chunk's own buffer is read into and reused: one copy into the frame, none before.
    v1::Envelope chunk_env;
    auto* chunk = chunk_env.mutable_file_chunk();
    chunk->set_id(id);
    std::string* data = chunk->mutable_data();
    Sha256 hash;
    std::uint64_t sent = 0;
    for (;;) {
      // Back to full size, since a short read may have cut the buffer down. A file of 600000 bytes
      // goes out as 262144, 262144 and 75712.
      data->resize(kChunk);
      const auto n = source.read(data->data(), kChunk);
      if (n == 0) break;
      data->resize(n);
      hash.update(*data);
      co_await link_.write(chunk_env);
      sent += n;
      if (print_ && !quiet_) Line("chunk-sent")("id", id)("size", n)("total", sent).print();
    }
    v1::Envelope end;
    end.mutable_file_end()->set_id(id);
    co_await link_.write(end);
    ++stats_.files_sent;
    const auto seconds = since(start);
    // With the size below, this is what file_result() needs to print the "transfer" line, which
    // measures from FileStart to the verdict.
    started_[id] = start;
    sizes_[id] = sent;
    if (print_)
      Line("sent-file")("id", id)("name", name)("size", sent)("sha256", hash.hex())
          .seconds("seconds", seconds)("bytes_per_s", per_second(sent, seconds))
          .print();
  }

  // Waits for the results of every file sent; false when the connection ended first.
  awaitable<bool> wait_for_results() {
    link_.arm(target_.timeout, "waiting for the file results");
    // The limit works through the reader: it closes the socket, the read fails, closed_ is set and
    // this wait ends. The return value looks at the ids alone, so a connection that closed after
    // the last verdict still counts as success.
    co_await wait_until([this] { return awaiting_.empty() || closed_; });
    link_.disarm();
    co_return awaiting_.empty();
  }

  // Stays connected for `seconds` (0: until the computer closes the connection).
  awaitable<void> stay(double seconds) {
    asio::steady_timer timer(ex_);
    // At 0 no timer is started, and the end of the connection is what ends the wait.
    if (seconds > 0) {
      timer.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
      timer.async_wait([this](error_code ec) {
        if (ec) return;
        // Set before the wake-up, because the waiting coroutine tests it again as soon as it runs.
        time_up_ = true;
        wake_.cancel();
      });
    }
    co_await wait_until([this] { return closed_ || time_up_; });
    timer.cancel();
  }

  // Our end of the stream, then the computer's (bounded by the time limit), then the socket.
  awaitable<void> finish() {
    // Answers still in the queue go first: once our end is closed, they could no longer be sent.
    co_await wait_until([this] { return !flushing_; });
    if (reading_ && !closed_) {
      link_.finish_sending();
      link_.arm(target_.timeout, "waiting for the computer to close");
      // Marks the coming end as wanted, so the reader does not report it with a "closed" line.
      stopping_ = true;
      // If the computer keeps its end open, the limit closes the socket, and the reader ends
      // through the failed read.
      co_await wait_until([this] { return closed_; });
      link_.disarm();
    }
    link_.close();
    co_await wait_until([this] { return !reading_ || closed_; });
  }

  // Ends the connection without the exchange of finish(). The close comes first so that a pending
  // read or write fails; then it waits for both background coroutines, after which the phone may
  // be destroyed.
  awaitable<void> abort() {
    stopping_ = true;
    link_.close();
    co_await wait_until([this] { return !reading_ || closed_; });
    co_await wait_until([this] { return !flushing_; });
  }

  bool closed() const { return closed_; }
  const std::string& close_reason() const { return close_reason_; }
  std::uint64_t files_ok() const { return stats_.files_ok; }
  std::uint64_t files_failed() const { return stats_.files_failed; }
  void count_clipboard() { ++stats_.clipboards_sent; }
  void count_notification() { ++stats_.notifications_sent; }

  // Names a message by its field in the protocol definition, so new kinds need no change here. An
  // envelope with nothing set has no field to look up and is answered first.
  static std::string kind(const v1::Envelope& env) {
    if (env.msg_case() == v1::Envelope::MSG_NOT_SET) return "empty";
    return std::string(v1::Envelope::descriptor()->FindFieldByNumber(env.msg_case())->name());
  }

 private:
  struct Incoming {
    // Stays null without --download-dir; the bytes are then counted and hashed but not stored.
    // Nothing closes the file by itself, so code that drops an entry has to close it.
    std::FILE* file = nullptr;
    fs::path path;
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    Sha256 hash;
    Clock::time_point start;
  };

  // Uses a timer that never expires as a signal: code that changes something a condition tests
  // calls wake_.cancel(), and the condition is tested again. No wake-up is lost, since nothing
  // else of this phone runs between the test and the start of the wait.
  template <class Pred>
  awaitable<void> wait_until(Pred done) {
    while (!done()) {
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(use_tuple);
    }
  }

  awaitable<void> read_loop() {
    v1::Envelope env;
    try {
      while (co_await link_.read(env)) handle(env);
      // Either way out leaves a reason: an orderly end gives this text, a failure its own. The
      // modes put it in their messages when file results are missing.
      close_reason_ = "end of stream";
    } catch (const Failure& f) {
      close_reason_ = f.text;
    }
    closed_ = true;
    for (auto& [id, in] : incoming_) std::fclose(in.file);
    incoming_.clear();
    // An end that finish() or abort() brought about, or that came after the time of stay() was up,
    // is expected and not printed.
    if (print_ && !stopping_ && !time_up_) Line("closed")("reason", close_reason_).print();
    wake_.cancel();
  }

  // Runs inside the reader, so it must not wait for anything. Files get their answers through the
  // queue of post_result(), and the other kinds are printed or counted without a reply, a ping
  // included.
  void handle(const v1::Envelope& env) {
    switch (env.msg_case()) {
      case v1::Envelope::kPing:
        if (print_) Line("ping")("nonce", env.ping().nonce()).print();
        break;
      case v1::Envelope::kError:
        if (print_) Line("error")("text", env.error().message()).print();
        break;
      case v1::Envelope::kClipboardUpdate:
        // A tagged phone in load mode has print_ off and reports its texts with its index instead;
        // the count below rises in both cases.
        if (print_)
          Line("clipboard")("text", env.clipboard_update().text())("sensitive", env.clipboard_update().is_sensitive())
              .print();
        else if (tag_)
          Line("phone-clipboard")("index", *tag_)("text", env.clipboard_update().text()).print();
        ++stats_.clipboards_received;
        break;
      case v1::Envelope::kNotificationAction: {
        const auto& a = env.notification_action();
        if (print_) Line("notification-action")("key", a.key())("index", a.action_index())("reply", a.reply_text()).print();
        break;
      }
      case v1::Envelope::kDismissNotification:
        if (print_) Line("dismiss-notification")("key", env.dismiss_notification().key()).print();
        break;
      case v1::Envelope::kFindPhone:
        if (print_) Line("find-phone")("ring", env.find_phone().ring()).print();
        break;
      case v1::Envelope::kFileStart: file_start(env.file_start()); break;
      case v1::Envelope::kFileChunk: file_chunk(env.file_chunk()); break;
      case v1::Envelope::kFileEnd: file_end(env.file_end()); break;
      case v1::Envelope::kFileResult: file_result(env.file_result()); break;
      default:
        if (print_) Line("message")("kind", kind(env)).print();
    }
  }

  // The last path component, never empty and never a way out of the directory.
  static std::string local_name(const std::string& name) {
    // Both kinds of slash separate: "a\b/c.txt" gives "c.txt", and "dir/" leaves nothing, so it
    // becomes "file".
    const auto slash = name.find_last_of("/\\");
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") base = "file";
    return base;
  }

  void file_start(const v1::FileStart& m) {
    // An id that starts again replaces the unfinished file: its handle is closed and the new count
    // and hash begin at zero.
    if (auto old = incoming_.find(m.id()); old != incoming_.end()) {
      if (old->second.file != nullptr) std::fclose(old->second.file);
      incoming_.erase(old);
    }
    Incoming in;
    in.name = m.name();
    in.size = m.size();
    in.start = Clock::now();
    if (download_dir_) {
      in.path = *download_dir_ / local_name(m.name());
      in.file = std::fopen(in.path.c_str(), "wb");
      if (in.file == nullptr) {
        // No entry is made in this case, so the chunks and the end that may still arrive for this
        // id find nothing and are ignored.
        post_result(m.id(), false, "cannot write " + in.path.string());
        return;
      }
    }
    if (print_ && !quiet_) Line("file-start")("id", m.id())("name", m.name())("size", m.size()).print();
    incoming_.emplace(m.id(), std::move(in));
  }

  void file_chunk(const v1::FileChunk& m) {
    const auto it = incoming_.find(m.id());
    // Chunks of unknown ids are dropped in silence; such an id was refused or failed earlier and
    // has had its answer.
    if (it == incoming_.end()) return;
    auto& in = it->second;
    in.received += m.data().size();
    in.hash.update(m.data());
    if (in.file != nullptr && std::fwrite(m.data().data(), 1, m.data().size(), in.file) != m.data().size()) {
      std::fclose(in.file);
      // Removing the entry ends this file for good: later chunks and the FileEnd are ignored, so
      // one failed result goes out and no second.
      incoming_.erase(it);
      post_result(m.id(), false, "write error");
      return;
    }
    if (print_ && !quiet_) Line("chunk-received")("id", m.id())("size", m.data().size())("total", in.received).print();
  }

  void file_end(const v1::FileEnd& m) {
    const auto it = incoming_.find(m.id());
    if (it == incoming_.end()) return;
    // Taken out of the map before it is judged, so the entry is gone whether the file proves good
    // or not.
    Incoming in = std::move(it->second);
    incoming_.erase(it);
    // The size announced in FileStart must match the bytes that came: a file announced with 100
    // bytes that brought 90 is answered as failed.
    bool ok = in.received == in.size;
    // Closing writes out what the C library still buffers, so a full disk may show up here first.
    // The file is closed even when the size was already wrong.
    if (in.file != nullptr && std::fclose(in.file) != 0) ok = false;
    const auto seconds = since(in.start);
    if (!ok) {
      post_result(m.id(), false, "received " + std::to_string(in.received) + " of " + std::to_string(in.size) + " bytes");
      return;
    }
    ++stats_.files_received;
    if (print_)
      Line("received-file")("id", m.id())("name", in.name)("size", in.received)("sha256", in.hash.hex())(
          "path", in.path.string())
          .seconds("seconds", seconds)("bytes_per_s", per_second(in.received, seconds))
          .print();
    post_result(m.id(), true, "");
  }

  void file_result(const v1::FileResult& m) {
    if (print_) Line("file-result")("id", m.id())("ok", m.ok())("error", m.error()).print();
    // Results for unknown ids, and repeated ones, are printed but not counted, so the totals hold
    // one verdict per file sent.
    if (awaiting_.erase(m.id()) == 0) return;
    ++(m.ok() ? stats_.files_ok : stats_.files_failed);
    if (print_ && started_.contains(m.id())) {
      const auto seconds = since(started_[m.id()]);
      Line("transfer")("id", m.id())("size", sizes_[m.id()]).seconds("seconds", seconds)(
          "bytes_per_s", per_second(sizes_[m.id()], seconds))
          .print();
    }
    // Lets wait_for_results() test again whether the last file has been answered.
    wake_.cancel();
  }

  // Answers go out beside whatever we are sending, and the reader never waits for them: it must
  // keep reading, or a computer blocked on writing to us would never read our chunks.
  void post_result(std::uint64_t id, bool ok, const std::string& error) {
    v1::Envelope env;
    auto* r = env.mutable_file_result();
    r->set_id(id);
    r->set_ok(ok);
    r->set_error(error);
    pending_.push_back(std::move(env));
    // One sender runs at a time, which keeps the answers in order. If it is already busy it finds
    // this item on its next round, so nothing more is needed.
    if (!flushing_) {
      flushing_ = true;
      asio::co_spawn(ex_, flush(), asio::detached);
    }
  }

  awaitable<void> flush() {
    try {
      while (!pending_.empty()) {
        // Moved out before the wait, because a result posted during the write may make the vector
        // reallocate and would leave a reference to the front dangling.
        auto env = std::move(pending_.front());
        pending_.erase(pending_.begin());
        co_await link_.write(env);
      }
    } catch (const Failure&) {
      // When a write fails the remaining answers are given up; the reader reports the state of the
      // connection.
      pending_.clear();
    }
    // Cleared before the wake-up, as finish() and abort() wait for exactly this. Nothing can be
    // queued between the last check of the loop and this line, since no wait lies between them.
    flushing_ = false;
    wake_.cancel();
  }

  asio::any_io_executor ex_;
  // A reference, so the parsed options must outlive the phone.
  const Options& opt_;
  State state_;
  bool print_;
  bool quiet_ = false;
  Target target_;
  Link link_;
  asio::steady_timer wake_;
  std::optional<fs::path> download_dir_;
  std::map<std::uint64_t, Incoming> incoming_;
  std::set<std::uint64_t> awaiting_;
  std::map<std::uint64_t, Clock::time_point> started_;
  std::map<std::uint64_t, std::uint64_t> sizes_;
  std::vector<v1::Envelope> pending_;
  bool reading_ = false;
  bool flushing_ = false;
  bool closed_ = false;
  bool stopping_ = false;
  bool time_up_ = false;
  std::optional<std::size_t> tag_;
  std::string close_reason_;
  Stats stats_;
};

// ---- modes ----

void need_port(const Options& o) {
  if (!o.has("port")) throw Failure{kUsage, "--port is required"};
}

void need_fp(const State& s) {
  if (s.fingerprint.size() != 64) throw Failure{kUsage, "--fp needs the computer's SHA-256 fingerprint (64 hex digits)"};
}

void need_auth(const State& s) {
  need_fp(s);
  if (s.device_id.empty()) throw Failure{kUsage, "no phone id: give --state of a paired phone, or --id and --token"};
}

// Runs one coroutine to its end and returns its exit status; a Failure becomes a "failed" line.
int run_main(asio::io_context& io, std::function<awaitable<int>()> body) {
  int status = kOk;
  // The lambda runs inside io.run(), so it may set status by reference. body is kept alive in this
  // frame until then, which matters because a coroutine made from a capturing lambda reads its
  // captures from the lambda object and not from a copy.
  asio::co_spawn(io, body(), [&](std::exception_ptr e, int result) {
    status = result;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const Failure& f) {
      if (f.code == kUsage) std::cerr << "companion_client: " << f.text << '\n';
      else Line("failed")("text", f.text).print();
      status = f.code;
    }
  });
  // Returns when no work is left, detached coroutines included, so a mode must end its reader or
  // the process would stay.
  io.run();
  return status;
}

awaitable<int> mode_pair(const Options& o, ssl::context& ctx) {
  if (!o.has("code")) throw Failure{kUsage, "pair needs --code"};
  State s = resolve_state(o);
  need_fp(s);
  // Eight random bytes give sixteen hex digits, so phones paired without --id do not share one.
  if (s.device_id.empty()) s.device_id = "companion-" + to_hex(random_bytes(8));
  Phone phone(co_await asio::this_coro::executor, ctx, o, s, true);
  co_await phone.connect();
  const State paired = co_await phone.pair(o.get("code"));
  // Written after success alone; a refused pairing throws before this line and leaves an existing
  // state file as it was.
  if (o.has("state")) paired.save(o.get("state"));
  co_return kOk;
}

v1::Notification notification_from(const Options& o) {
  v1::Notification n;
  n.set_key(o.get("key"));
  n.set_package(o.get("package"));
  n.set_app_name(o.get("app"));
  n.set_title(o.get("title"));
  n.set_text(o.get("text"));
  if (o.has("icon")) {
    std::ifstream in(o.get("icon"), std::ios::binary);
    if (!in) throw Failure{kUsage, "cannot read " + o.get("icon")};
    // Read whole, not byte by byte: the memory tests send icons of several MiB.
    std::ostringstream bytes;
    bytes << in.rdbuf();
    n.set_icon_png(std::move(bytes).str());
  }
  // The three options differ in the two marks they set. Actions are added in the order of this
  // table and not of the command line: --reply-action R --action A gives A index 0 and R index 1,
  // which is what an action's index in the answers refers to.
  for (const auto& [flag, reply, opens] : {std::tuple{"action", false, false}, std::tuple{"reply-action", true, false},
                                          std::tuple{"open-action", false, true}}) {
    for (const auto& title : o.all(flag)) {
      auto* a = n.add_actions();
      a->set_title(title);
      a->set_accepts_reply(reply);
      a->set_opens_app(opens);
    }
  }
  // Without --posted-ms the notification carries the present time, in milliseconds since 1970.
  n.set_posted_at_ms(o.number("posted-ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                          std::chrono::system_clock::now().time_since_epoch())
                                                                          .count())));
  n.set_category(o.get("category"));
  return n;
}

// The one message that a one-shot mode sends after Hello.
v1::Envelope message_for(const Options& o) {
  v1::Envelope env;
  if (o.mode == "clipboard") {
    if (o.args.size() != 1) throw Failure{kUsage, "clipboard needs one TEXT"};
    auto* c = env.mutable_clipboard_update();
    c->set_text(o.args[0]);
    Sha256 h;
    h.update(o.args[0]);
    // The first 16 hex digits are the first eight bytes of the hash read as one big-endian number:
    // for "hello" that is 0x2cf24dba5fb0a30e.
    c->set_content_hash(std::stoull(h.hex().substr(0, 16), nullptr, 16));
    c->set_is_sensitive(o.flag("sensitive"));
  } else if (o.mode == "status") {
    auto* s = env.mutable_phone_status();
    s->set_notification_access(o.flag("notification-access"));
    s->set_post_notifications(o.flag("post-notifications"));
    s->set_battery_unrestricted(o.flag("battery-unrestricted"));
    s->set_sms(o.flag("sms"));
  } else if (o.has("remove")) {
    env.mutable_notification_removed()->set_key(o.get("remove"));
  } else if (o.flag("snapshot")) {
    // --remove was tested before this, so it wins when both are given. With neither --records nor
    // --key the snapshot stays empty, which says that the phone shows no notifications.
    auto* snap = env.mutable_notification_snapshot();
    if (o.has("records")) {
      // Keys "KEY-0", "KEY-1", ...: a large snapshot for timing its display.
      for (std::uint64_t i = 0, n = o.number("records", 0); i < n; ++i) {
        auto* record = snap->add_notifications();
        *record = notification_from(o);
        // Replaces the key that notification_from() set, because records with one key could not be
        // told apart. The other fields are the same in all records.
        record->set_key(o.get("key", "r") + "-" + std::to_string(i));
      }
    } else if (o.has("key")) {
      *snap->add_notifications() = notification_from(o);
    }
  } else {
    if (!o.has("key")) throw Failure{kUsage, "notify needs --key, --remove KEY or --snapshot"};
    *env.mutable_notification() = notification_from(o);
  }
  return env;
}

// The wall clock with microseconds, to compare with another process's log of the same moment.
std::string wall_clock_now() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char buf[32];
  // The second number is padded to six digits, without which 5 microseconds would read as half a
  // second: 1700000000000005 prints as 1700000000.000005.
  std::snprintf(buf, sizeof buf, "%lld.%06lld", static_cast<long long>(us / 1000000),
                static_cast<long long>(us % 1000000));
  return buf;
}

// notify --repeat N: N notifications with keys "KEY-0", "KEY-1", ... one every --every-ms on one
// connection, each followed by a "sent" line with its key and the time of its write; with
// --during-file BYTES a generated file of that size goes out on the same connection meanwhile.
awaitable<void> send_generated(Phone& phone, std::uint64_t size) {
  // The source lives in this coroutine and so lasts until the file is sent. Its seed is random, so
  // the bytes differ from run to run.
  PatternSource source(size, random_u64());
  co_await phone.send_file(source, "during-notifications.bin", size);
}

struct Background {
  // Starts as true so that the wait in notify_series() is over at once when no file was asked for.
  bool done = true;
  std::exception_ptr failure;
};

awaitable<int> notify_series(Phone& phone, const Options& o) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the completion handler, which may run after this coroutine has left through a
  // failed send.
  auto file = std::make_shared<Background>();
  if (o.has("during-file")) {
    file->done = false;
    asio::co_spawn(ex, send_generated(phone, o.number("during-file", 0)), [file](std::exception_ptr e) {
      file->failure = e;
      file->done = true;
    });
  }
  asio::steady_timer pause(ex);
  const auto every = std::chrono::milliseconds(o.number("every-ms", 50));
  for (std::uint64_t i = 0, n = o.number("repeat", 1); i < n; ++i) {
    v1::Envelope env;
    *env.mutable_notification() = notification_from(o);
    env.mutable_notification()->set_key(o.get("key", "k") + "-" + std::to_string(i));
    co_await phone.send(env);
    Line("sent")("kind", Phone::kind(env))("key", env.notification().key())("at", wall_clock_now()).print();
    // The pause starts after the write, so a slow connection stretches the interval; it also
    // follows the last notification.
    pause.expires_after(every);
    co_await pause.async_wait(asio::use_awaitable);
  }
  while (!file->done) {
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
  // Brings a failure of the file's coroutine into this one, so that mode_session() handles it like
  // a failed send. done was set in the same handler, so failure has its final value here.
  if (file->failure) std::rethrow_exception(file->failure);
  if (o.has("during-file")) {
    // The coroutine's end means that the file was written; the verdict on it is a separate
    // message.
    if (!co_await phone.wait_for_results()) {
      Line("failed")("text", "no file result: " + phone.close_reason()).print();
      co_return kConnection;
    }
  }
  co_return phone.files_failed() > 0 ? kRefused : kOk;
}

// hello, send-file, notify, clipboard, status: authenticate, do the mode's part, then stay.
awaitable<int> mode_session(const Options& o, ssl::context& ctx) {
  const State s = resolve_state(o);
  need_auth(s);
  // Checked before connecting, so a wrong call does not reach the computer.
  if (o.mode == "send-file" && o.args.size() != 1) throw Failure{kUsage, "send-file needs one PATH"};
  Phone phone(co_await asio::this_coro::executor, ctx, o, s, true);
  co_await phone.connect();
  co_await phone.hello();
  phone.start_reading();
  // The reader runs on `phone`: a failure must stop it before the phone goes away.
  std::exception_ptr failure;
  int status = kOk;
  try {
    if (o.mode == "send-file") {
      const fs::path path = o.args[0];
      FileSource source(path);
      co_await phone.send_file(source, o.get("file-name", path.filename().string()), fs::file_size(path));
      if (!co_await phone.wait_for_results()) {
        Line("failed")("text", "no file result: " + phone.close_reason()).print();
        status = kConnection;
      } else if (phone.files_failed() > 0) {
        status = kRefused;
      }
    } else if (o.mode == "notify" && o.has("repeat")) {
      status = co_await notify_series(phone, o);
    } else if (o.mode != "hello") {
      const auto env = message_for(o);
      co_await phone.send(env);
      Line("sent")("kind", Phone::kind(env))("at", wall_clock_now()).print();
    }
    // hello has nothing else to do and stays until the computer closes when --for is absent; the
    // other modes leave after their part unless --for is given.
    if (o.mode == "hello" || o.has("for")) co_await phone.stay(o.seconds("for", 0));
  } catch (...) {
    // Kept for later because co_await is not allowed inside a handler, and abort() has to be
    // awaited.
    failure = std::current_exception();
  }
  if (failure) {
    co_await phone.abort();
    std::rethrow_exception(failure);
  }
  // Reached after refused files too: a refusal is a normal answer, so the connection still ends in
  // order and the status tells the result.
  co_await phone.finish();
  co_return status;
}

awaitable<int> mode_malformed(const Options& o, ssl::context& ctx) {
  const State s = resolve_state(o);
  if (o.flag("hello")) need_auth(s); else need_fp(s);
  const auto kind = o.get("kind");
  std::string bytes;
  bool end_stream = false;
  if (kind == "bad-length") {
    bytes = std::string("\x00\x01", 2);  // half a length prefix, then the end of the stream
    end_stream = true;
  } else if (kind == "huge") {
    bytes.resize(4);
    // Sends the prefix alone, with no body after it. The default announces 16777217 bytes, one
    // more than we would accept ourselves.
    Link::put_length(bytes.data(), static_cast<std::uint32_t>(o.number("length", kMaxBody + 1ULL)));
  } else if (kind == "garbage") {
    const std::string body(32, '\xff');  // field 31 of wire type 7: no valid message starts so
    bytes.resize(4);
    Link::put_length(bytes.data(), static_cast<std::uint32_t>(body.size()));
    bytes += body;
  } else if (kind == "truncated") {
    v1::Envelope env;
    env.mutable_clipboard_update()->set_text(std::string(100, 'x'));
    const auto body = env.SerializeAsString();
    bytes.resize(4);
    Link::put_length(bytes.data(), static_cast<std::uint32_t>(body.size()));
    // The prefix announces the whole body but half of it follows, so the computer meets the end of
    // the stream inside a frame.
    bytes += body.substr(0, body.size() / 2);
    end_stream = true;
  } else {
    throw Failure{kUsage, "--kind is one of bad-length, huge, garbage, truncated"};
  }
  Phone phone(co_await asio::this_coro::executor, ctx, o, s, true);
  co_await phone.connect();
  // With --hello the bad bytes come from a phone that has signed in; without it they are the first
  // thing that the computer reads.
  if (o.flag("hello")) co_await phone.hello();
  phone.start_reading();
  std::exception_ptr failure;
  try {
    co_await phone.link().write_raw(bytes);
    Line("sent-malformed")("kind", kind)("bytes", bytes.size()).print();
    if (end_stream) phone.link().finish_sending();
    // With "huge" and "garbage" our end stays open, so it is up to the computer to close; the
    // reader prints how that happened.
    co_await phone.stay(o.seconds("for", 0));
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after success and failure alike, since the reader must be gone before phone is destroyed.
  co_await phone.abort();
  if (failure) std::rethrow_exception(failure);
  co_return kOk;
}

// Connects and then says nothing, to see how long the computer waits. With --tls the handshake is
// done and the normal reader watches for the end; without it not even that is sent, and the socket
// is read directly.
awaitable<int> mode_silent(const Options& o, ssl::context& ctx) {
  const State s = resolve_state(o);
  const bool tls = o.flag("tls");
  if (tls) need_fp(s);
  Phone phone(co_await asio::this_coro::executor, ctx, o, s, true);
  const auto start = Clock::now();
  co_await phone.connect(tls);
  if (!tls) {
    Line("connected-tcp").print();
    // Plain TCP: wait for the computer to close, without ever speaking.
    std::array<char, 4096> buf;
    asio::steady_timer limit(co_await asio::this_coro::executor);
    const double seconds = o.seconds("for", 0);
    bool time_up = false;
    if (seconds > 0) {
      limit.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
      limit.async_wait([&](error_code ec) {
        if (ec) return;
        // Set before the close, so the failed read below is known as our own doing and no "closed"
        // line is printed.
        time_up = true;
        phone.link().close();
      });
    }
    for (;;) {
      auto [ec, n] = co_await phone.link().socket().async_read_some(asio::buffer(buf), use_tuple);
      if (ec) {
        // The handler refers to locals of this coroutine. Cancelling the timer lets io.run() end
        // without waiting for the full time.
        limit.cancel();
        if (!time_up) Line("closed")("reason", ec.message()).seconds("seconds", since(start)).print();
        break;
      }
    }
    phone.link().close();
    co_return kOk;
  }
  phone.start_reading();
  co_await phone.stay(o.seconds("for", 0));
  // Measured from before the connection was made, so the figure includes connecting and the
  // handshake.
  if (phone.closed()) Line("closed-after").seconds("seconds", since(start)).print();
  co_await phone.abort();
  co_return kOk;
}

awaitable<int> mode_reset(const Options& o, ssl::context& ctx) {
  const State s = resolve_state(o);
  if (o.flag("hello")) need_auth(s); else need_fp(s);
  Phone phone(co_await asio::this_coro::executor, ctx, o, s, true);
  co_await phone.connect();
  if (o.flag("hello")) co_await phone.hello();
  // No reader was started, so nothing has to be awaited and the connection can be cut at once.
  phone.link().reset();
  Line("reset").print();
  co_return kOk;
}

awaitable<int> mode_stalled(const Options& o, ssl::context& ctx) {
  const State s = resolve_state(o);
  need_auth(s);
  Phone phone(co_await asio::this_coro::executor, ctx, o, s, true);
  co_await phone.connect();
  co_await phone.hello();
  Line("stalled").print();
  // Nothing reads from here on: the computer's writes fill our tiny window and then wait.
  asio::steady_timer hold(co_await asio::this_coro::executor);
  const double seconds = o.seconds("for", 0);
  // A time of 0 means one year here, which in practice lasts until the process is killed. As
  // nothing reads, a close by the computer does not end this wait.
  hold.expires_after(seconds > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))
                                 : std::chrono::hours(24 * 365));
  co_await hold.async_wait(use_tuple);
  phone.link().close();
  co_return kOk;
}

// ---- load: many phones at once ----

struct Outcome {
  // Each phone's coroutine fills its own Outcome, and mode_load() reads them after the threads
  // have joined, so no lock is needed.
  bool ok = false;
  std::uint64_t retries = 0;
  std::string error;
  Stats stats;
};

// Phone `index`'s file `f` is always the same bytes, so a reader can tell whose file it holds.
std::uint64_t load_seed(std::size_t index, std::uint64_t f) { return 2 * ((index + 1) * 1'000'003ULL + f) + 1; }

// The computer closes connections beyond its limits on handshakes in flight: such a phone tries
// again after a short pause, as the companion app does, up to --retries times.
awaitable<std::unique_ptr<Phone>> connect_load_phone(const Options& o, ssl::context& ctx, const State& s,
                                                     std::size_t index, std::uint64_t& retries) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // A new Phone for each attempt, because a TLS stream that has been used cannot start over. The
    // reader is not running yet, so a failed one can simply be destroyed.
    auto phone = std::make_unique<Phone>(ex, ctx, o, s, false);
    if (o.flag("events")) phone->tag(index);
    try {
      co_await phone->connect();
      co_await phone->hello();
      co_return phone;
    } catch (const Failure& f) {
      // Connection failures alone are tried again; a refusal or a wrong fingerprint would not
      // change and is thrown on. retries belongs to the caller, so its count survives a final
      // failure.
      if (f.code != kConnection || retries >= o.number("retries", 0)) throw;
    }
    ++retries;
    // A random pause of 10 to 99 ms spreads the phones out, so those turned away together do not
    // return together.
    asio::steady_timer pause(ex, std::chrono::milliseconds(10 + random_u64() % 90));
    co_await pause.async_wait(use_tuple);
  }
}

// Runs one phone from connection to end: files first, then clipboard texts, then notifications,
// then the wait for the verdicts. It runs detached, so its caller gets no return value, and a
// Failure is stored in out.
awaitable<void> load_phone(const Options& o, ssl::context& ctx, State s, std::size_t index, Outcome& out) {
  std::unique_ptr<Phone> connected;
  try {
    connected = co_await connect_load_phone(o, ctx, s, index, out.retries);
  } catch (const Failure& f) {
    out.error = f.text;
    co_return;
  }
  Phone& phone = *connected;
  try {
    phone.start_reading();
    // 1 << 20 is 1048576 bytes, so a phone sends one file of 1 MiB unless told otherwise.
    const auto size = o.number("size", 1 << 20);
    for (std::uint64_t f = 0, files = o.number("files", 1); f < files; ++f) {
      PatternSource source(size, load_seed(index, f));
      co_await phone.send_file(source, "load-" + std::to_string(index) + "-" + std::to_string(f) + ".bin", size);
    }
    for (std::uint64_t c = 0, n = o.number("clipboards", 0); c < n; ++c) {
      v1::Envelope env;
      // The text carries the phone's index, so a text that reaches a wrong phone can be recognized
      // in the output.
      env.mutable_clipboard_update()->set_text("load " + std::to_string(index) + " clip " + std::to_string(c));
      co_await phone.send(env);
      phone.count_clipboard();
    }
    for (std::uint64_t k = 0, n = o.number("notifications", 0); k < n; ++k) {
      v1::Envelope env;
      auto* note = env.mutable_notification();
      note->set_key("load-" + std::to_string(index) + "-" + std::to_string(k));
      note->set_package("org.example.load" + std::to_string(index));
      note->set_app_name("Load app " + std::to_string(index));
      note->set_title("note " + std::to_string(k));
      note->set_text("from load phone " + std::to_string(index));
      co_await phone.send(env);
      phone.count_notification();
    }
    if (!co_await phone.wait_for_results()) throw Failure{kConnection, "no file result: " + phone.close_reason()};
    if (o.has("for")) co_await phone.stay(o.seconds("for", 0));
    // Without --for the phone leaves on its own account, so a connection already closed here was
    // ended by the computer. With --for such an end is accepted.
    if (phone.closed() && !o.has("for")) throw Failure{kConnection, "closed early: " + phone.close_reason()};
    out.ok = phone.files_failed() == 0;
    if (!out.ok) out.error = "file refused";
    co_await phone.finish();
  } catch (const Failure& f) {
    out.error = f.text;
  }
  // Outside the handler, where co_await is allowed. After a refused file finish() has already run,
  // and this repeats the close without effect.
  if (!out.ok) co_await phone.abort();
  // Taken last, so the bytes of late answers are included. A phone that never connected returns
  // earlier and keeps zeros.
  out.stats = phone.stats();
}

// Pairs on a connection of its own, which pair() closes; the phone connects again for the load. s
// is replaced once pairing has succeeded and is untouched when it fails.
awaitable<int> pair_for_load(const Options& o, ssl::context& ctx, std::size_t index, State& s) {
  const auto& codes = o.all("code");
  Phone phone(co_await asio::this_coro::executor, ctx, o, s, false);
  co_await phone.connect();
  // The codes are used in turn: with three codes, phone 4 gets the second, as 4 % 3 is 1. The
  // caller has made sure that there is at least one.
  s = co_await phone.pair(codes[index % codes.size()]);
  co_return kOk;
}

// Works in two stages: first it loads or pairs the identities in sequence, then it runs the phones
// in parallel and adds up their results.
int mode_load(const Options& o, ssl::context& ctx) {
  const auto n = o.number("phones", 0);
  if (n == 0) throw Failure{kUsage, "load needs --phones N"};
  if (!o.has("state-dir") && !o.has("code")) throw Failure{kUsage, "load needs --state-dir, --code, or both"};
  const State base = resolve_state(o);
  need_fp(base);
  std::vector<State> states(n);
  std::vector<Outcome> outcomes(n);
  // Pairing runs one phone after another: a code opens one window at a time.
  {
    // The pairing stage has its own context, because one that has run out of work is stopped and
    // would have to be restarted before the load.
    asio::io_context io;
    const int status = run_main(io, [&]() -> awaitable<int> {
      for (std::size_t i = 0; i < n; ++i) {
        const auto path = o.has("state-dir") ? fs::path(o.get("state-dir")) / ("phone-" + std::to_string(i) + ".json")
                                             : fs::path();
        if (!path.empty() && fs::exists(path)) {
          states[i] = State::load(path);
          // A fingerprint on the command line replaces the saved one, so phones paired earlier can
          // be pointed at a computer whose certificate has changed.
          if (o.has("fp")) states[i].fingerprint = base.fingerprint;
          continue;
        }
        if (!o.has("code")) throw Failure{kUsage, "no state " + path.string() + " and no --code to pair"};
        states[i] = base;
        // The random part keeps phones of different runs apart, and the index tells which phone of
        // this run it is.
        states[i].device_id = "load-" + to_hex(random_bytes(6)) + "-" + std::to_string(i);
        states[i].device_name = "Load phone " + std::to_string(i);
        try {
          co_await pair_for_load(o, ctx, i, states[i]);
        } catch (const Failure& f) {
          throw Failure{f.code, "pairing phone " + std::to_string(i) + ": " + f.text};
        }
        // Saved right after its own pairing, so a run that stops at phone 7 leaves the earlier
        // ones ready for the next.
        if (!path.empty()) states[i].save(path);
      }
      co_return kOk;
    });
    if (status != kOk) return status;
  }
  asio::io_context io;
  const auto start = Clock::now();
  // Each phone gets its own strand: its coroutines take turns while different phones run in
  // parallel. Both vectors have their final size by now, so the references handed out stay valid.
  for (std::size_t i = 0; i < n; ++i)
    asio::co_spawn(asio::make_strand(io), load_phone(o, ctx, states[i], i, outcomes[i]), asio::detached);
  // hardware_concurrency() may return 0 when it does not know, hence the lower bound of 1. The
  // default is at most four threads.
  const auto threads = std::max<std::uint64_t>(1, o.number("threads", std::min(4U, std::thread::hardware_concurrency())));
  std::vector<std::thread> pool;
  // Counts from 1 because this thread also runs the context: --threads 4 starts three more.
  for (std::uint64_t t = 1; t < threads; ++t) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  const auto seconds = since(start);
  Stats total;
  std::size_t ok = 0;
  std::uint64_t retries = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = outcomes[i];
    // A bool adds as 0 or 1, so this counts the phones that succeeded.
    ok += r.ok;
    retries += r.retries;
    total.files_sent += r.stats.files_sent;
    total.files_ok += r.stats.files_ok;
    total.files_received += r.stats.files_received;
    total.clipboards_sent += r.stats.clipboards_sent;
    total.clipboards_received += r.stats.clipboards_received;
    total.notifications_sent += r.stats.notifications_sent;
    total.bytes_out += r.stats.bytes_out;
    total.bytes_in += r.stats.bytes_in;
    Line("phone")("index", i)("id", states[i].device_id)("ok", r.ok)("files_sent", r.stats.files_sent)(
        "files_ok", r.stats.files_ok)("files_received", r.stats.files_received)("clipboards_sent", r.stats.clipboards_sent)(
        "clipboards_received", r.stats.clipboards_received)("notifications_sent", r.stats.notifications_sent)(
        "retries", r.retries)(
        "bytes_out", r.stats.bytes_out)("bytes_in", r.stats.bytes_in)("error", r.error)
        .print();
  }
  // The final line sums what the "phone" lines show one by one. Its rate takes both directions
  // together over the whole load stage, from before the first phone was started until the last
  // thread ended.
  Line("load")("phones", n)("ok", ok)("failed", n - ok)("files_sent", total.files_sent)("files_ok", total.files_ok)(
      "files_received", total.files_received)("clipboards_sent", total.clipboards_sent)(
      "clipboards_received", total.clipboards_received)("notifications_sent", total.notifications_sent)(
      "retries", retries)("bytes_out", total.bytes_out)(
      "bytes_in", total.bytes_in)
      .seconds("seconds", seconds)("bytes_per_s", per_second(total.bytes_out + total.bytes_in, seconds))
      .print();
  return ok == n ? kOk : kRefused;
}

// Printed below the message when the arguments are refused before a mode's coroutine starts; a
// usage failure inside run_main() prints its message alone.
const char* kUsageText = R"(usage: companion_client MODE [ARGS] --port PORT [--host 127.0.0.1] --fp SHA256HEX [options]
modes:
  pair --code CODE [--id ID] [--name NAME] [--serial S] [--state FILE]
  hello [--download-dir DIR] [--for SECONDS]
  send-file PATH [--file-name NAME]   (NAME: what FileStart says instead of the file's own name)
  notify --key K [--package P] [--app A] [--title T] [--text X] [--icon PNG] [--action T]... [--reply-action T]...
         [--open-action T]... [--posted-ms MS] [--category C]  |  notify --snapshot [--key K ...] [--records N]  |  notify --remove K
         notify --repeat N [--every-ms MS] [--during-file BYTES] --key K ...   (keys K-0 ... K-(N-1))
  clipboard TEXT [--sensitive]
  status [--notification-access] [--post-notifications] [--battery-unrestricted] [--sms]
  malformed --kind bad-length|huge|garbage|truncated [--length N] [--hello]
  silent [--tls]
  reset [--hello]
  stalled
  load --phones N [--state-dir DIR] [--code CODE]... [--files K] [--size BYTES] [--clipboards K] [--notifications K]
       [--threads T] [--retries K] [--events]   (--retries: how often each phone may connect again
       after the computer closed a connection before Hello was answered; --events: a phone-clipboard line with the
       phone's index for each text received;
       phone I's file F holds the xorshift64 pattern seeded with 2 * ((I + 1) * 1000003 + F) + 1)
authentication: --state FILE (written by pair), or --id ID --token HEX; --name and --serial go in Hello
common: --timeout SECONDS (default 10) --for SECONDS (stay connected; 0 = until closed) --quiet (no per-chunk lines)
        --source ADDR (connect from this local address, e.g. 127.0.0.2 to play another host)
)";

}  // namespace

int main(int argc, char** argv) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  try {
    const Options o = parse(argc, argv);
    need_port(o);
    // Built once and shared by the connections of the process. What differs between them, the
    // expected fingerprint, is kept in the Link.
    auto ctx = make_tls_context();
    // Goes its own way because it needs several contexts and threads; the other modes run one
    // coroutine on the single context below.
    if (o.mode == "load") return mode_load(o, *ctx);
    asio::io_context io;
    std::function<awaitable<int>()> body;
    if (o.mode == "pair") {
      // The lambda captures by reference and is called by run_main() below, while o and ctx still
      // exist.
      body = [&] { return mode_pair(o, *ctx); };
    } else if (o.mode == "hello" || o.mode == "send-file" || o.mode == "notify" || o.mode == "clipboard" ||
               o.mode == "status") {
      body = [&] { return mode_session(o, *ctx); };
    } else if (o.mode == "malformed") {
      body = [&] { return mode_malformed(o, *ctx); };
    } else if (o.mode == "silent") {
      body = [&] { return mode_silent(o, *ctx); };
    } else if (o.mode == "reset") {
      body = [&] { return mode_reset(o, *ctx); };
    } else if (o.mode == "stalled") {
      body = [&] { return mode_stalled(o, *ctx); };
    } else {
      throw Failure{kUsage, "unknown mode " + o.mode};
    }
    return run_main(io, body);
  } catch (const Failure& f) {
    // Catches what is thrown outside the coroutines: by parse(), by the checks here, and by the
    // opening checks of load. Failures inside a mode's coroutine were already turned into a status
    // by run_main().
    if (f.code == kUsage) {
      std::cerr << "companion_client: " << f.text << '\n' << kUsageText;
    } else {
      Line("failed")("text", f.text).print();
    }
    return f.code;
  }
}
