// The computer's side of the phone link benchmark (bench/link-bench), and the in-process
// loops that time connection set-up against a bare TLS 1.3 handshake.
//
//   link_bench serve DIR
//     Starts the link server on a loopback port with a new identity, pairs the phones
//     "bench-phone" and "bench-notifier", writes DIR/cert.pem and DIR/key.pem (the same
//     certificate, for openssl) and prints one JSON line: port, fp, tokens. Files of
//     bench-phone are received into DIR/in; what bench-notifier sends is counted. Commands
//     on standard input, one per line, each answered with one JSON line:
//       send PATH   sends the file to the connected bench-phone, timed until it confirmed it
//       notices     how many notification messages arrived so far
//     The end of standard input stops it. Events also come as JSON lines ("connected",
//     "received" with the saved path).
//
//   link_bench notify PORT ID TOKEN_HEX INTERVAL_MS
//     A phone that sends a Notification every INTERVAL_MS until standard input ends, then
//     prints {"sent": N}.
//
//   link_bench setup CONNECTIONS PAIRINGS
//     In one process: CONNECTIONS times TCP connect to the Hello reply of the link server,
//     alternating with TCP connect to a finished bare TLS 1.3 handshake (and to the echo of
//     one small frame after it) against a plain server with the same certificate and
//     library; then PAIRINGS pairing round trips (start_pairing to the PairResult).
//     Prints the times in microseconds as one JSON object.
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "phone_link/files.hpp"
#include "phone_link/server.hpp"
#include "proto/frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = ssl::stream<tcp::socket>;
using json = nlohmann::json;
using phone_link::Envelope;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::mutex out_mutex;

void emit(const json& j) {
  std::lock_guard lock(out_mutex);
  std::cout << j.dump() << '\n' << std::flush;
}

[[noreturn]] void die(const std::string& text) {
  std::cerr << "link_bench: " << text << '\n';
  std::exit(1);
}

phone_link::LinkIdentity bench_identity() {
  auto made = phone_link::self_signed({"tarnquill"});
  if (!made) die("self_signed: " + made.error());
  phone_link::LinkIdentity identity{"0123456789abcdef", "Bench PC", made->cert_der, made->key_der, ""};
  identity.fingerprint = phone_link::sha256_hex(std::span<const std::uint8_t>(identity.cert_der));
  return identity;
}

void write_pem(const phone_link::LinkIdentity& identity, const fs::path& dir) {
  const unsigned char* c = identity.cert_der.data();
  X509* cert = d2i_X509(nullptr, &c, static_cast<long>(identity.cert_der.size()));
  const unsigned char* k = identity.key_der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(identity.key_der.size()));
  if (cert == nullptr || key == nullptr) die("cannot decode the identity");
  FILE* cf = std::fopen((dir / "cert.pem").c_str(), "w");
  FILE* kf = std::fopen((dir / "key.pem").c_str(), "w");
  if (cf == nullptr || kf == nullptr || PEM_write_X509(cf, cert) != 1 ||
      PEM_write_PrivateKey(kf, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    die("cannot write the PEM files");
  std::fclose(cf);
  std::fclose(kf);
  X509_free(cert);
  EVP_PKEY_free(key);
}

std::string hex(const phone_link::Bytes& bytes) {
  std::string out;
  phone_link::push_hex(bytes, out);
  return out;
}

phone_link::Bytes unhex(std::string_view text) {
  phone_link::Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

// Keeps the log lines off standard output, which carries the JSON lines.
void log_to_stderr() {
  base::log::init_from_env();
  base::log::set_line_sink([](std::string_view line) {
    std::lock_guard lock(out_mutex);
    std::cerr << line << '\n';
  });
}

// Pairs a phone the way the daemon does over adb, without a companion to ask.
phone_link::Bytes pair_direct(phone_link::LinkServer& server, std::string id, std::string name) {
  auto direct = server.prepare_direct(std::move(id), std::move(name), std::nullopt);
  server.commit_direct(direct.phone);
  return direct.token;
}

phone_link::LinkServer start_server(base::Runtime& rt, const phone_link::LinkIdentity& identity) {
  phone_link::LinkLimits limits;
  // The set-up loop opens connections faster than any phone would.
  limits.max_unauthenticated_per_peer = 64;
  auto started = rt.block_on(phone_link::LinkServer::start(rt.executor(), identity, 0, {}, limits));
  if (!started) die(started.error().display());
  return std::move(*started);
}

// ---- the phone's side ----

std::unique_ptr<ssl::context> client_tls() {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  ctx->set_verify_mode(ssl::verify_none);
  return ctx;
}

asio::awaitable<void> connect(Stream& stream, std::uint16_t port) {
  auto [ec] = co_await stream.next_layer().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
  if (ec) die("connect: " + ec.message());
  stream.next_layer().set_option(tcp::no_delay(true));
}

asio::awaitable<void> handshake(Stream& stream) {
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (ec) die("TLS handshake: " + ec.message());
}

asio::awaitable<void> send(Stream& stream, const Envelope& envelope) {
  auto written = co_await proto::write_frame(stream, envelope);
  if (!written) die("write: " + written.error().display());
}

asio::awaitable<Envelope> receive(Stream& stream) {
  auto frame = co_await proto::read_frame(stream);
  if (!frame) die("read: " + frame.error().display());
  if (!*frame) die("the connection ended");
  co_return std::move(**frame);
}

Envelope hello(const std::string& id, const phone_link::Bytes& token) {
  Envelope e;
  auto& h = *e.mutable_hello();
  h.set_protocol_version(1);
  h.set_role(2);
  h.set_device_id(id);
  h.set_auth_secret(std::string(token.begin(), token.end()));
  return e;
}

// A context of its own on one thread, so that the phone's side never takes the server's workers.
class ClientThread {
public:
  ClientThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~ClientThread() {
    work_.reset();
    thread_.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// ---- serve ----

asio::awaitable<void> count_notices(base::Receiver<phone_link::PhoneNotice> rx, std::atomic<std::uint64_t>* count) {
  // Named results: g++ 12 mishandles a co_await temporary in a loop condition.
  while (auto notice = co_await rx.recv()) count->fetch_add(1);
}

asio::awaitable<void> drain_events(base::Receiver<phone_link::LinkEvent> events) {
  while (auto event = co_await events.recv()) {
  }
}

int serve(const fs::path& dir) {
  log_to_stderr();
  base::Runtime rt;
  const auto identity = bench_identity();
  write_pem(identity, dir);
  auto server = start_server(rt, identity);
  const auto phone_token = pair_direct(server, "bench-phone", "Bench phone");
  const auto notifier_token = pair_direct(server, "bench-notifier", "Bench notifier");
  auto events = server.take_events();
  auto blocking = rt.blocking_pool().get_executor();

  std::atomic<std::uint64_t> notices{0};
  std::mutex current_mutex;
  std::optional<phone_link::LinkEvent::Connected> current;
  std::optional<phone_link::LinkEvent::Connected> notifier;
  std::shared_ptr<phone_link::files::Confirmations> confirmations;
  std::vector<base::Task<void>> tasks;

  auto [saved_tx, saved_rx] = base::channel<fs::path>(rt.executor(), base::unbounded);
  auto saved = base::Task<void>::spawn(rt.executor(), [](base::Receiver<fs::path> rx) -> asio::awaitable<void> {
    while (auto path = co_await rx.recv()) emit({{"event", "received"}, {"path", path->string()}});
  }(std::move(saved_rx)));

  // Coroutine lambdas with captures live in named variables: the coroutine reads its captures
  // through the closure, which must outlive it.
  auto handle_events = [&]() -> asio::awaitable<void> {
    while (auto event = co_await events.recv()) {
      auto* c = std::get_if<phone_link::LinkEvent::Connected>(&event->kind);
      if (c == nullptr) continue;
      const std::string id = c->id;
      const auto ex = co_await asio::this_coro::executor;
      if (c->id == "bench-notifier") {
        tasks.push_back(base::Task<void>::spawn(ex, count_notices(std::move(c->notifications_in), &notices)));
        // Its outgoing sender keeps the connection open.
        notifier = std::move(*c);
      } else {
        auto confirm = std::make_shared<phone_link::files::Confirmations>();
        tasks.push_back(base::Task<void>::spawn(
            ex, phone_link::files::receive_task(dir / "in", std::move(c->files_in), c->outgoing, saved_tx, confirm,
                                                c->receive_slots, blocking)));
        std::lock_guard lock(current_mutex);
        current = std::move(*c);
        confirmations = confirm;
      }
      emit({{"event", "connected"}, {"id", id}});
    }
  };
  auto handler = base::Task<void>::spawn(rt.executor(), handle_events());

  emit({{"event", "ready"},
        {"port", server.port()},
        {"fp", server.fingerprint()},
        {"phone", {{"id", "bench-phone"}, {"token", hex(phone_token)}}},
        {"notifier", {{"id", "bench-notifier"}, {"token", hex(notifier_token)}}}});

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("send ")) {
      base::Sender<Envelope> file_out;
      std::shared_ptr<phone_link::files::Confirmations> confirm;
      {
        std::lock_guard lock(current_mutex);
        if (current) file_out = current->file_out;
        confirm = confirmations;
      }
      if (!file_out.valid()) {
        emit({{"event", "sent"}, {"ok", false}, {"error", "no phone connected"}});
        continue;
      }
      const auto start = Clock::now();
      auto sent = rt.block_on(phone_link::files::send_file(line.substr(5), file_out, confirm, blocking));
      const std::chrono::duration<double> seconds = Clock::now() - start;
      emit({{"event", "sent"},
            {"ok", bool(sent)},
            {"error", sent ? std::string() : sent.error().display()},
            {"seconds", seconds.count()}});
    } else if (line == "notices") {
      emit({{"event", "notices"}, {"count", notices.load()}});
    } else {
      emit({{"event", "error"}, {"text", "unknown command " + line}});
    }
  }
  server.abort();
  rt.shutdown();
  return 0;
}

// ---- notify ----

int notify(std::uint16_t port, const std::string& id, const phone_link::Bytes& token, int interval_ms) {
  auto tls = client_tls();
  asio::io_context io;
  Stream stream(io, *tls);
  std::atomic<bool> stop{false};
  std::uint64_t sent = 0;
  auto body = [&]() -> asio::awaitable<void> {
    co_await connect(stream, port);
    co_await handshake(stream);
    co_await send(stream, hello(id, token));
    const auto reply = co_await receive(stream);
    if (!reply.has_hello()) die("no Hello reply");
    emit({{"event", "connected"}});
    asio::steady_timer timer(io);
    auto next = Clock::now();
    while (!stop.load()) {
      Envelope e;
      auto& n = *e.mutable_notification();
      n.set_key(fmt::format("0|com.example.chat|{}|null|10123", sent % 50));
      n.set_package("com.example.chat");
      n.set_app_name("Chat");
      n.set_title(fmt::format("Message {}", sent));
      n.set_text("A line of text the size of an ordinary chat message, with a few more words in it.");
      n.set_posted_at_ms(sent);
      co_await send(stream, e);
      ++sent;
      next += std::chrono::milliseconds(interval_ms);
      timer.expires_at(next);
      co_await timer.async_wait(use_tuple);
    }
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
  };
  // Declared after what the body uses, so that it goes first.
  auto sender = base::Task<void>::spawn(io.get_executor(), body());
  std::thread runner([&] { io.run(); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  asio::post(io, [&] { stop = true; });
  runner.join();
  emit({{"sent", sent}});
  return 0;
}

// ---- setup ----

// Plain TLS 1.3 with the link's certificate and key and nothing of ours: handshake, then
// echo one frame.
class BareServer {
public:
  BareServer(asio::any_io_executor ex, const phone_link::LinkIdentity& identity)
      : tls_(ssl::context::tls_server), acceptor_(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(tls_.native_handle(), TLS1_3_VERSION);
    tls_.use_certificate(asio::buffer(identity.cert_der), ssl::context::asn1);
    tls_.use_private_key(asio::buffer(identity.key_der), ssl::context::asn1);
    accept_ = base::Task<void>::spawn(ex, accept_loop());
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
  // The connections being served belong to the loop, so they are aborted with it; each gets
  // its stream here and touches nothing of ours after.
  asio::awaitable<void> accept_loop() {
    std::vector<base::Task<void>> serving;
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      std::erase_if(serving, [](const base::Task<void>& t) { return t.finished(); });
      serving.push_back(base::Task<void>::spawn(acceptor_.get_executor(), serve(Stream(std::move(socket), tls_))));
    }
  }

  static asio::awaitable<void> serve(Stream stream) {
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    auto frame = co_await proto::read_frame(stream);
    if (!frame || !*frame) co_return;
    (void)co_await proto::write_frame(stream, **frame);
    std::array<char, 64> rest;
    co_await stream.async_read_some(asio::buffer(rest), use_tuple);
  }

  ssl::context tls_;
  tcp::acceptor acceptor_;
  base::Task<void> accept_;
};

json summary(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  return {{"count", us.size()}, {"median_us", at(0.5)}, {"p99_us", at(0.99)}, {"min_us", us.front()}};
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

int setup(std::size_t connections, std::size_t pairings) {
  log_to_stderr();
  base::Runtime rt;
  const auto identity = bench_identity();
  auto server = start_server(rt, identity);
  BareServer bare(rt.executor(), identity);
  const auto token = pair_direct(server, "bench-phone", "Bench phone");
  auto events = server.take_events();
  // Dropping a connection's channels at once ends it on the computer's side too.
  auto drain = base::Task<void>::spawn(rt.executor(), drain_events(std::move(events)));

  auto tls = client_tls();
  ClientThread client;
  std::vector<double> ours, bare_handshake, bare_echo, pairing;
  std::string cipher;
  client.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Envelope small;
    small.mutable_ping()->set_nonce(7);
    for (std::size_t i = 0; i < connections; ++i) {
      {
        Stream stream(ex, *tls);
        const auto start = Clock::now();
        co_await connect(stream, server.port());
        co_await handshake(stream);
        co_await send(stream, hello("bench-phone", token));
        const auto reply = co_await receive(stream);
        ours.push_back(micros_since(start));
        if (!reply.has_hello()) die("no Hello reply");
        if (cipher.empty()) cipher = SSL_get_cipher_name(stream.native_handle());
      }
      {
        Stream stream(ex, *tls);
        const auto start = Clock::now();
        co_await connect(stream, bare.port());
        co_await handshake(stream);
        bare_handshake.push_back(micros_since(start));
        co_await send(stream, small);
        (void)co_await receive(stream);
        bare_echo.push_back(micros_since(start));
      }
    }
    for (std::size_t i = 0; i < pairings; ++i) {
      Stream stream(ex, *tls);
      const auto start = Clock::now();
      const auto offer = server.start_pairing();
      co_await connect(stream, server.port());
      co_await handshake(stream);
      Envelope request;
      auto& p = *request.mutable_pair_request();
      p.set_code(offer.code);
      p.set_device_id(fmt::format("bench-pair-{}", i));
      p.set_device_name("Bench pairing");
      co_await send(stream, request);
      const auto reply = co_await receive(stream);
      pairing.push_back(micros_since(start));
      if (!reply.has_pair_result() || !reply.pair_result().ok()) die("pairing refused");
    }
  }());
  json out{{"cipher", cipher}, {"hello", summary(ours)}, {"bare_handshake", summary(bare_handshake)},
           {"bare_echo", summary(bare_echo)}};
  if (!pairing.empty()) out["pairing"] = summary(pairing);
  emit(out);
  server.abort();
  rt.shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "serve") return serve(args[1]);
  if (args.size() == 5 && args[0] == "notify")
    return notify(static_cast<std::uint16_t>(std::stoi(args[1])), args[2], unhex(args[3]), std::stoi(args[4]));
  if (args.size() == 3 && args[0] == "setup") return setup(std::stoul(args[1]), std::stoul(args[2]));
  std::cerr << "usage: link_bench serve DIR | notify PORT ID TOKEN_HEX INTERVAL_MS | setup CONNECTIONS PAIRINGS\n";
  return 2;
}
