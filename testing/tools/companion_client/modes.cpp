/*
 * Runs the modes that use a single connection, and holds the option checks and run_main that the
 * load mode shares. A mode resolves its State, checks it, builds a Phone, connects and, where it
 * needs authentication, says Hello before doing its own part. Once the reader has been started, a
 * mode must finish or abort the Phone before leaving, since the Phone lives in the coroutine's
 * frame. Exceptions are therefore stored, the Phone is stopped, and only then are they thrown on
 * to run_main, which turns a Failure into an exit status.
 */
#include "modes.hpp"

#include "helpers.hpp"
#include "output.hpp"
#include "phone.hpp"
#include "source.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <tuple>

namespace companion_client {

void need_port(const Options& o) {
  if (!o.has("port")) throw Failure{kUsage, "--port is required"};
}

void need_fp(const State& s) {
  // Only the length is looked at: the 32 bytes of a SHA-256 make 64 hex digits.
  if (s.fingerprint.size() != 64) throw Failure{kUsage, "--fp needs the computer's SHA-256 fingerprint (64 hex digits)"};
}

// Includes the fingerprint check, so a mode calls either this or need_fp, not both.
void need_auth(const State& s) {
  need_fp(s);
  if (s.device_id.empty()) throw Failure{kUsage, "no phone id: give --state of a paired phone, or --id and --token"};
}

// Runs one coroutine to its end and returns its exit status; a Failure becomes a "failed" line.
int run_main(asio::io_context& io, std::function<awaitable<int>()> body) {
  int status = kOk;
  // When the coroutine threw, result is only a default value and the Failure's code replaces it.
  // An exception of another type leaves this handler and comes out of io.run() to the caller.
  // Capturing status by reference works because run() returns before this function does.
  asio::co_spawn(io, body(), [&](std::exception_ptr e, int result) {
    status = result;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const Failure& f) {
      // Usage errors go to standard error, which keeps standard output to event lines.
      if (f.code == kUsage) std::cerr << "companion_client: " << f.text << '\n';
      else Line("failed")("text", f.text).print();
      status = f.code;
    }
  });
  io.run();
  return status;
}

awaitable<int> mode_pair(const Options& o, ssl::context& ctx) {
  if (!o.has("code")) throw Failure{kUsage, "pair needs --code"};
  State s = resolve_state(o);
  need_fp(s);
  // A phone without an id gets a random one: "companion-" and 16 hex digits.
  if (s.device_id.empty()) s.device_id = "companion-" + to_hex(random_bytes(8));
  Phone phone(co_await asio::this_coro::executor, ctx, o, s, true);
  co_await phone.connect();
  const State paired = co_await phone.pair(o.get("code"));
  // Written only after pairing has succeeded, so a failed attempt leaves an existing state file as
  // it was.
  if (o.has("state")) paired.save(o.get("state"));
  co_return kOk;
}

namespace {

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
  // Actions are added grouped by kind, not in command-line order: "--reply-action A --action B"
  // gives B first, then A.
  for (const auto& [flag, reply, opens] : {std::tuple{"action", false, false}, std::tuple{"reply-action", true, false},
                                          std::tuple{"open-action", false, true}}) {
    for (const auto& title : o.all(flag)) {
      auto* a = n.add_actions();
      a->set_title(title);
      a->set_accepts_reply(reply);
      a->set_opens_app(opens);
    }
  }
  // Without --posted-ms this is the current time in milliseconds since the epoch, taken anew on
  // each call, so repeated notifications carry their own times.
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
    // The hash is the first 8 bytes of the text's SHA-256 read as a big-endian number: a digest
    // starting 00000000000001ff gives 511. Sixteen hex digits are the most that fit in 64 bits.
    c->set_content_hash(std::stoull(h.hex().substr(0, 16), nullptr, 16));
    c->set_is_sensitive(o.flag("sensitive"));
  } else if (o.mode == "status") {
    auto* s = env.mutable_phone_status();
    s->set_notification_access(o.flag("notification-access"));
    s->set_post_notifications(o.flag("post-notifications"));
    s->set_battery_unrestricted(o.flag("battery-unrestricted"));
    s->set_sms(o.flag("sms"));
  } else if (o.has("remove")) {
    // From here on the mode is notify. --remove is looked at first, so it wins over --snapshot and
    // --key.
    env.mutable_notification_removed()->set_key(o.get("remove"));
  } else if (o.flag("snapshot")) {
    // Asking for the mutable field already selects it in the envelope, so --snapshot with neither
    // --records nor --key sends an empty snapshot.
    auto* snap = env.mutable_notification_snapshot();
    if (o.has("records")) {
      // Keys "KEY-0", "KEY-1", ...: a large snapshot for timing its display.
      for (std::uint64_t i = 0, n = o.number("records", 0); i < n; ++i) {
        auto* record = snap->add_notifications();
        *record = notification_from(o);
        // Replaces the key that notification_from set, which would be the same for every record.
        // With --records 2 and no --key the keys are r-0 and r-1.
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
  // The %06 keeps the leading zeros of the fraction: 1700000000000042 microseconds become
  // "1700000000.000042".
  std::snprintf(buf, sizeof buf, "%lld.%06lld", static_cast<long long>(us / 1000000),
                static_cast<long long>(us % 1000000));
  return buf;
}

// notify --repeat N: N notifications with keys "KEY-0", "KEY-1", ... one every --every-ms on one
// connection, each followed by a "sent" line with its key and the time of its write; with
// --during-file BYTES a generated file of that size goes out on the same connection meanwhile.
awaitable<void> send_generated(Phone& phone, std::uint64_t size) {
  // The source lives in this coroutine's frame, so it lasts until send_file is through with it.
  PatternSource source(size, random_u64());
  co_await phone.send_file(source, "during-notifications.bin", size);
}

// State of the file sent alongside the notifications. done starts as true so that without
// --during-file the wait at the end of the series is over at once.
struct Background {
  bool done = true;
  std::exception_ptr failure;
};

awaitable<int> notify_series(Phone& phone, const Options& o) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the completion handler, so it exists for as long as either side still needs it.
  auto file = std::make_shared<Background>();
  if (o.has("during-file")) {
    file->done = false;
    // The file goes out on the same executor as the series, and the two take turns at their
    // co_awaits. run_main uses one thread, so the fields of Background need no lock.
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
    // The interval starts after the write has completed, so two notifications are --every-ms plus
    // the sending time apart.
    pause.expires_after(every);
    co_await pause.async_wait(asio::use_awaitable);
  }
  // Looks every 20 ms whether the file coroutine has ended: it uses the caller's Phone, and its
  // failure can be read only once it is done.
  while (!file->done) {
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (file->failure) std::rethrow_exception(file->failure);
  if (o.has("during-file")) {
    // Having sent the file is not enough; the computer's result decides between kOk and kRefused
    // below.
    if (!co_await phone.wait_for_results()) {
      Line("failed")("text", "no file result: " + phone.close_reason()).print();
      co_return kConnection;
    }
  }
  co_return phone.files_failed() > 0 ? kRefused : kOk;
}

}  // namespace

// hello, send-file, notify, clipboard, status: authenticate, do the mode's part, then stay.
awaitable<int> mode_session(const Options& o, ssl::context& ctx) {
  const State s = resolve_state(o);
  need_auth(s);
  // Checked before connecting, so a missing path opens no connection. The usage errors of
  // message_for arise only after Hello and take the abort path below.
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
        // Sets the status instead of throwing, so a --for stay and the normal finish still follow.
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
    // hello always stays, and without --for its limit of 0 means until closed. The other modes
    // stay only when --for is given.
    if (o.mode == "hello" || o.has("for")) co_await phone.stay(o.seconds("for", 0));
  } catch (...) {
    // Only stored here, because a catch block cannot co_await the abort that has to come first.
    failure = std::current_exception();
  }
  if (failure) {
    co_await phone.abort();
    std::rethrow_exception(failure);
  }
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
    // The explicit length 2 is needed: as a plain C string the leading zero byte would end it at
    // once.
    bytes = std::string("\x00\x01", 2);  // half a length prefix, then the end of the stream
    end_stream = true;
  } else if (kind == "huge") {
    bytes.resize(4);
    // Only the four prefix bytes are sent, with no body after them. By default they announce one
    // byte more than kMaxBody.
    Link::put_length(bytes.data(), static_cast<std::uint32_t>(o.number("length", kMaxBody + 1ULL)));
  } else if (kind == "garbage") {
    const std::string body(32, '\xff');  // field 31 of wire type 7: no valid message starts so
    bytes.resize(4);
    // The prefix matches the body here, so the framing is correct and only parsing the message can
    // fail.
    Link::put_length(bytes.data(), static_cast<std::uint32_t>(body.size()));
    bytes += body;
  } else if (kind == "truncated") {
    v1::Envelope env;
    env.mutable_clipboard_update()->set_text(std::string(100, 'x'));
    const auto body = env.SerializeAsString();
    bytes.resize(4);
    Link::put_length(bytes.data(), static_cast<std::uint32_t>(body.size()));
    // The prefix announces the whole body but half of it follows: a body of 104 bytes would go out
    // as 4 + 52 bytes before the stream ends.
    bytes += body.substr(0, body.size() / 2);
    end_stream = true;
  } else {
    throw Failure{kUsage, "--kind is one of bad-length, huge, garbage, truncated"};
  }
  Phone phone(co_await asio::this_coro::executor, ctx, o, s, true);
  co_await phone.connect();
  if (o.flag("hello")) co_await phone.hello();
  phone.start_reading();
  std::exception_ptr failure;
  try {
    // The bytes already hold their own length prefix, so they are written raw instead of through
    // send, which takes an Envelope.
    co_await phone.link().write_raw(bytes);
    Line("sent-malformed")("kind", kind)("bytes", bytes.size()).print();
    if (end_stream) phone.link().finish_sending();
    co_await phone.stay(o.seconds("for", 0));
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs with or without a failure, and before the rethrow, which would destroy the Phone.
  co_await phone.abort();
  if (failure) std::rethrow_exception(failure);
  co_return kOk;
}

awaitable<int> mode_silent(const Options& o, ssl::context& ctx) {
  const State s = resolve_state(o);
  const bool tls = o.flag("tls");
  if (tls) need_fp(s);
  Phone phone(co_await asio::this_coro::executor, ctx, o, s, true);
  // Taken before connecting, so the seconds reported include the time to set up the connection.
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
        // Cancelling the timer also calls this handler, with an error. It must return before
        // touching the captured locals, as the coroutine may have ended by then.
        if (ec) return;
        // Marks the close as our own, so that the read error it causes is not reported as the
        // computer closing.
        time_up = true;
        phone.link().close();
      });
    }
    // Whatever arrives is dropped; the loop ends only on a read error, which includes the end of
    // the stream.
    for (;;) {
      auto [ec, n] = co_await phone.link().socket().async_read_some(asio::buffer(buf), use_tuple);
      if (ec) {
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
  // Neither finish nor abort follows: the reset itself ends the connection.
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
  // A limit of 0 means no limit, but the timer needs some expiry, so it gets a year. Only this
  // timer ends the wait: with no reader, a close by the computer goes unnoticed.
  hold.expires_after(seconds > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))
                                 : std::chrono::hours(24 * 365));
  co_await hold.async_wait(use_tuple);
  phone.link().close();
  co_return kOk;
}

}  // namespace companion_client
