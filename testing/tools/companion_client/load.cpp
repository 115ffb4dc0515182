/*
 * Drives many phones against one computer and reports what each achieved. Phones without a saved
 * state are first paired one by one on their own io_context; then each phone runs as a coroutine
 * on its own strand of a second io_context that several threads share. A phone connects, sends
 * files, clipboards and notifications in that order, and waits for file results. Each coroutine
 * writes to its own Outcome, and these are added up only after the threads are joined.
 */
#include "load.hpp"

#include "helpers.hpp"
#include "modes.hpp"
#include "output.hpp"
#include "phone.hpp"
#include "source.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace companion_client {

namespace {

// One phone's result. Only that phone's coroutine writes it, and mode_load reads it after the
// threads are joined, so it needs no lock.
struct Outcome {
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
    // Each attempt gets a fresh Phone; the one whose connection failed is destroyed when the loop
    // body ends.
    auto phone = std::make_unique<Phone>(ex, ctx, o, s, false);
    if (o.flag("events")) phone->tag(index);
    try {
      co_await phone->connect();
      co_await phone->hello();
      co_return phone;
    } catch (const Failure& f) {
      // Only connection failures are tried again. With --retries 2 the third failure finds retries
      // == 2 and is thrown, so a phone makes at most three attempts; the default 0 allows one.
      if (f.code != kConnection || retries >= o.number("retries", 0)) throw;
    }
    ++retries;
    // The pause is 10 to 99 ms, random so that phones turned away together don't all return
    // together. It stands after the handler because co_await is not allowed inside a catch block.
    asio::steady_timer pause(ex, std::chrono::milliseconds(10 + random_u64() % 90));
    co_await pause.async_wait(use_tuple);
  }
}

// The State is taken by value, so the coroutine has its own copy. The options, TLS context and
// Outcome are references and must outlive the run.
awaitable<void> load_phone(const Options& o, ssl::context& ctx, State s, std::size_t index, Outcome& out) {
  std::unique_ptr<Phone> connected;
  try {
    // The retry count goes straight into the Outcome, so it is reported even when connecting fails
    // for good. There is no Phone to abort then, and the stats stay at their defaults.
    connected = co_await connect_load_phone(o, ctx, s, index, out.retries);
  } catch (const Failure& f) {
    out.error = f.text;
    co_return;
  }
  Phone& phone = *connected;
  try {
    phone.start_reading();
    const auto size = o.number("size", 1 << 20);
    for (std::uint64_t f = 0, files = o.number("files", 1); f < files; ++f) {
      // Phone 1's file 2 gets seed 2 * (2 * 1000003 + 2) + 1 = 4000017. The seed is odd and
      // therefore never zero, a state that xorshift could not leave.
      PatternSource source(size, load_seed(index, f));
      co_await phone.send_file(source, "load-" + std::to_string(index) + "-" + std::to_string(f) + ".bin", size);
    }
    for (std::uint64_t c = 0, n = o.number("clipboards", 0); c < n; ++c) {
      v1::Envelope env;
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
    // Without --for, a connection that is already closed here counts as a failure; with --for, the
    // computer may close it during the stay.
    if (phone.closed() && !o.has("for")) throw Failure{kConnection, "closed early: " + phone.close_reason()};
    out.ok = phone.files_failed() == 0;
    if (!out.ok) out.error = "file refused";
    co_await phone.finish();
  } catch (const Failure& f) {
    out.error = f.text;
  }
  // Runs after a caught Failure as well as after a refused file, outside the handler because it
  // has to co_await.
  if (!out.ok) co_await phone.abort();
  out.stats = phone.stats();
}

// Replaces the caller's State with the paired one. The codes are used in turn: with two codes,
// phone 3 takes codes[3 % 2], the second. At least one --code must be given, which the caller
// checks.
awaitable<int> pair_for_load(const Options& o, ssl::context& ctx, std::size_t index, State& s) {
  const auto& codes = o.all("code");
  Phone phone(co_await asio::this_coro::executor, ctx, o, s, false);
  co_await phone.connect();
  s = co_await phone.pair(codes[index % codes.size()]);
  co_return kOk;
}

}  // namespace

int mode_load(const Options& o, ssl::context& ctx) {
  const auto n = o.number("phones", 0);
  if (n == 0) throw Failure{kUsage, "load needs --phones N"};
  if (!o.has("state-dir") && !o.has("code")) throw Failure{kUsage, "load needs --state-dir, --code, or both"};
  const State base = resolve_state(o);
  need_fp(base);
  // Both vectors get their full size here and must not grow later: the running coroutines hold
  // references into outcomes.
  std::vector<State> states(n);
  std::vector<Outcome> outcomes(n);
  // Pairing runs one phone after another: a code opens one window at a time.
  {
    asio::io_context io;
    const int status = run_main(io, [&]() -> awaitable<int> {
      for (std::size_t i = 0; i < n; ++i) {
        // An empty path means there is no --state-dir: the phone is paired for this run and its
        // state is not saved.
        const auto path = o.has("state-dir") ? fs::path(o.get("state-dir")) / ("phone-" + std::to_string(i) + ".json")
                                             : fs::path();
        if (!path.empty() && fs::exists(path)) {
          states[i] = State::load(path);
          // An --fp on the command line wins over the fingerprint in the saved state.
          if (o.has("fp")) states[i].fingerprint = base.fingerprint;
          continue;
        }
        if (!o.has("code")) throw Failure{kUsage, "no state " + path.string() + " and no --code to pair"};
        states[i] = base;
        states[i].device_id = "load-" + to_hex(random_bytes(6)) + "-" + std::to_string(i);
        states[i].device_name = "Load phone " + std::to_string(i);
        try {
          co_await pair_for_load(o, ctx, i, states[i]);
        } catch (const Failure& f) {
          throw Failure{f.code, "pairing phone " + std::to_string(i) + ": " + f.text};
        }
        // Saved right after each pairing, so if a later phone fails, the next run can reuse the
        // phones already paired.
        if (!path.empty()) states[i].save(path);
      }
      co_return kOk;
    });
    if (status != kOk) return status;
  }
  // The phones' runs belong to this load run: it ends when every one of them has, and they
  // end before what they write to (outcomes) goes.
  asio::io_context io;
  std::atomic<std::size_t> ended{0};
  const auto start = Clock::now();
  // Each phone has its own strand, so its handlers never run at the same time, whichever thread
  // picks them up. Nothing starts until io.run() below.
  for (std::size_t i = 0; i < n; ++i)
    asio::co_spawn(asio::make_strand(io), load_phone(o, ctx, states[i], i, outcomes[i]),
                   [&ended](std::exception_ptr) { ++ended; });
  // hardware_concurrency() may return 0 when the count is unknown; the outer max turns that, or
  // --threads 0, into one thread. On 16 cores the default is 4.
  const auto threads = std::max<std::uint64_t>(1, o.number("threads", std::min(4U, std::thread::hardware_concurrency())));
  std::vector<std::thread> pool;
  // Counts from 1 because the calling thread runs the io_context too: 4 threads means 3 in the
  // pool.
  for (std::uint64_t t = 1; t < threads; ++t) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  // run() also returns when a coroutine is suspended with nothing pending to wake it; such a phone
  // never raised the counter.
  if (ended != n) throw Failure{kConnection, std::to_string(n - ended) + " phones never ended"};
  const auto seconds = since(start);
  Stats total;
  std::size_t ok = 0;
  std::uint64_t retries = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = outcomes[i];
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
  Line("load")("phones", n)("ok", ok)("failed", n - ok)("files_sent", total.files_sent)("files_ok", total.files_ok)(
      "files_received", total.files_received)("clipboards_sent", total.clipboards_sent)(
      "clipboards_received", total.clipboards_received)("notifications_sent", total.notifications_sent)(
      "retries", retries)("bytes_out", total.bytes_out)(
      "bytes_in", total.bytes_in)
      .seconds("seconds", seconds)("bytes_per_s", per_second(total.bytes_out + total.bytes_in, seconds))
      .print();
  // A single failed phone makes the whole run kRefused, whatever the reason for its failure.
  return ok == n ? kOk : kRefused;
}

}  // namespace companion_client
