// One accepted link socket: TLS handshake, the first message, then pairing or an
// authenticated phone with its reader and writer.
#include "base/text.hpp"
#include "chunk_buffers.hpp"
#include "proto/frame.hpp"
#include "shared.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <random>

namespace phone_link::detail {

namespace {

using Stream = asio::ssl::stream<asio::ip::tcp::socket>;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr std::uint32_t kProtocolVersion = 1;
constexpr std::int32_t kRolePc = 1;

// Everything the writer owns; dropping it ends the daemon's side of the channels.
struct WriterParts {
  std::string id;
  base::Receiver<Envelope> from_reader;
  base::Receiver<Envelope> outgoing;
  base::Receiver<Envelope> file_out;
  base::Sender<ClipboardUpdate> clipboard;
  base::Sender<PhoneNotice> notices;
  std::shared_ptr<WriterStop> stop;
};

enum Source { FromReader, Outgoing, FileOut, Keepalive };

// What one source gave: an envelope, or nothing when a channel ended (or the keepalive is due).
struct Item {
  Source source = Keepalive;
  std::optional<Envelope> envelope;
};

asio::awaitable<Item> receive(base::Receiver<Envelope>& rx, Source source) {
  // Two statements: g++ 12 destroys a co_await result used inside a braced initialiser twice.
  Item item{source, {}};
  item.envelope = co_await rx.recv();
  co_return item;
}

asio::awaitable<Item> keepalive_due(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
  co_return Item{};
}

// Waits on every source at once. Each finished branch is kept, not only the first: a
// receive that completed while the others were being cancelled holds a value.
asio::awaitable<std::vector<Item>> wait_any(WriterParts& p, bool file_open, Clock::time_point next_ping) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, keepalive_due(next_ping), asio::deferred));
  std::vector<Op> ops;
  ops.push_back(asio::co_spawn(ex, receive(p.from_reader, FromReader), asio::deferred));
  ops.push_back(asio::co_spawn(ex, receive(p.outgoing, Outgoing), asio::deferred));
  if (file_open) ops.push_back(asio::co_spawn(ex, receive(p.file_out, FileOut), asio::deferred));
  ops.push_back(asio::co_spawn(ex, keepalive_due(next_ping), asio::deferred));
  auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::vector<Item> items;
  for (const std::size_t i : order) {
    if (!errors[i]) items.push_back(std::move(results[i]));
  }
  co_return items;
}

void record_status(Shared& shared, const std::string& id, const proto::v1::PhoneStatus& s) {
  std::lock_guard lock(shared.statuses_mutex);
  shared.statuses[id] = PhoneStatus{s.notification_access(), s.post_notifications(), s.battery_unrestricted(), s.sms()};
}

// Hands one message of the phone other than a file message to its consumer.
void route(Shared& shared, WriterParts& p, Envelope& envelope) {
  switch (envelope.msg_case()) {
    case Envelope::kClipboardUpdate:
      p.clipboard.try_send(std::move(*envelope.mutable_clipboard_update()));
      break;
    case Envelope::kNotification:
      p.notices.try_send(PhoneNotice(std::in_place_index<0>, std::move(*envelope.mutable_notification())));
      break;
    case Envelope::kNotificationRemoved:
      p.notices.try_send(PhoneNotice(std::in_place_index<1>, std::move(*envelope.mutable_notification_removed())));
      break;
    case Envelope::kNotificationSnapshot:
      p.notices.try_send(PhoneNotice(std::in_place_index<2>, std::move(*envelope.mutable_notification_snapshot())));
      break;
    case Envelope::kPhoneStatus:
      record_status(shared, p.id, envelope.phone_status());
      break;
    default:
      break;
  }
}

// The writer's own state besides its channels.
struct WriterState {
  std::chrono::milliseconds period;
  Clock::time_point next_ping;
  bool file_open = true;
};

// Handles one item; false ends the writer. Items are passed by reference: the coroutines
// here never take temporaries as parameters.
asio::awaitable<bool> handle(Stream& stream, Shared& shared, WriterParts& p, WriterState& w, Item& item) {
  switch (item.source) {
    case FromReader:
      if (!item.envelope) co_return false;
      route(shared, p, *item.envelope);
      co_return true;
    case Outgoing:
      if (!item.envelope) co_return false;
      co_return bool(co_await proto::write_frame(stream, *item.envelope));
    case FileOut: {
      if (!item.envelope) {
        w.file_open = false;
        co_return true;
      }
      const bool written = bool(co_await proto::write_frame(stream, *item.envelope));
      if (item.envelope->has_file_chunk()) {
        files::detail::give_back_chunk_buffer(std::move(*item.envelope->mutable_file_chunk()->mutable_data()));
      }
      co_return written;
    }
    case Keepalive: {
      w.next_ping += w.period;
      if (w.next_ping <= Clock::now()) w.next_ping = Clock::now() + w.period;
      Envelope ping;
      ping.mutable_ping()->set_nonce(0);
      co_return bool(co_await proto::write_frame(stream, ping));
    }
  }
  co_return false;
}

asio::awaitable<void> write_loop(Stream& stream, std::shared_ptr<Shared> shared, WriterParts p) {
  WriterState w{shared->limits.keepalive, Clock::now() + shared->limits.keepalive};
  std::minstd_rand rng(std::random_device{}());
  std::array<Source, 4> order{FromReader, Outgoing, FileOut, Keepalive};

  for (;;) {
    if (p.stop->stopped()) co_return;
    // A fresh random order each round, so no busy source starves the others.
    std::shuffle(order.begin(), order.end(), rng);
    std::optional<Item> ready;
    for (const Source s : order) {
      if (s == FromReader) {
        if (auto v = p.from_reader.try_recv()) ready = Item{s, std::move(*v)};
      } else if (s == Outgoing) {
        if (auto v = p.outgoing.try_recv()) ready = Item{s, std::move(*v)};
      } else if (s == FileOut) {
        if (w.file_open) {
          if (auto v = p.file_out.try_recv()) ready = Item{s, std::move(*v)};
        }
      } else if (Clock::now() >= w.next_ping) {
        ready = Item{};
      }
      if (ready) break;
    }
    std::vector<Item> items;
    if (ready) {
      items.push_back(std::move(*ready));
    } else {
      items = co_await wait_any(p, w.file_open, w.next_ping);
    }
    for (auto& item : items) {
      if (!co_await handle(stream, *shared, p, w, item)) co_return;
    }
  }
}

bool file_message(const Envelope& envelope) {
  switch (envelope.msg_case()) {
    case Envelope::kFileStart:
    case Envelope::kFileChunk:
    case Envelope::kFileEnd:
    case Envelope::kFileResult:
      return true;
    default:
      return false;
  }
}

// File messages are the bulk of what a phone sends: the reader hands them on itself, without
// a hop through the writer, and a chunk's data stays in the buffer its frame was read into.
// The writer routes the rest.
asio::awaitable<void> read_loop(Stream& stream, base::Sender<Envelope> to_writer, base::Sender<Envelope> files) {
  std::string body;
  for (;;) {
    // Storage larger than a chunk, left by a large frame of another kind, is not held on to.
    if (!files::detail::chunk_sized(body)) body = files::detail::take_chunk_buffer();
    // The phone has authenticated: a body is allocated at its announced length at once,
    // within the frame limit.
    auto frame = co_await proto::read_frame(stream, body);
    if (!frame || !*frame) break;
    Envelope& envelope = **frame;
    if (file_message(envelope)) {
      if (!co_await files.send(std::move(envelope))) TQ_DEBUG(log(), "link: file message dropped (no consumer)");
    } else if (!co_await to_writer.send(std::move(envelope))) {
      break;
    }
  }
  // The writer routes what is queued, then sees the end.
  to_writer.reset();
}

void close_sending(Stream& stream) {
  boost::system::error_code ignored;
  stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// A new non-empty name replaces the stored one, unless the entry was replaced meanwhile.
void update_name(Shared& shared, LinkPhone& phone, const std::string& name) {
  if (name.empty() || name == phone.name) return;
  bool changed = false;
  {
    std::lock_guard lock(shared.paired_mutex);
    auto it = shared.paired.find(phone.id);
    if (it != shared.paired.end() && it->second.secret_sha256 == phone.secret_sha256) {
      it->second.name = name;
      phone = it->second;
      changed = true;
    }
  }
  if (changed) shared.send_event(LinkEvent{LinkEvent::Paired{phone}});
}

}  // namespace

asio::awaitable<void> handle_connection(std::shared_ptr<Shared> shared, asio::ip::tcp::socket socket,
                                        std::string peer, UnauthSlot slot) {
  const auto& limits = shared->limits;
  auto strand = co_await asio::this_coro::executor;
  Stream stream(std::move(socket), *shared->tls);
  asio::steady_timer limit(strand, limits.handshake);

  auto shaken = co_await (stream.async_handshake(Stream::server, asio::as_tuple(asio::use_awaitable)) ||
                          limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (shaken.index() == 1) {
    TQ_LOG_THROTTLED(*shared->stranger_lines, log(), base::log::Level::Debug, "link TLS handshake timed out",
                     base::log::kv("peer", peer));
    co_return;
  }
  if (auto [ec] = std::get<0>(shaken); ec) {
    TQ_LOG_THROTTLED(*shared->stranger_lines, log(), base::log::Level::Debug,
                     fmt::format("link TLS handshake: {}", ec.message()), base::log::kv("peer", peer));
    co_return;
  }

  limit.expires_after(limits.first_message);
  // Before authentication a small frame is enough; a large one only costs memory. Its body
  // grows with what arrives, never to what a stranger announced.
  auto first = co_await (proto::read_frame(stream, limits.first_frame_limit) ||
                         limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return;
  auto& frame = std::get<0>(first);
  if (!frame || !*frame) co_return;
  Envelope envelope = std::move(**frame);

  if (envelope.msg_case() == Envelope::kPairRequest) {
    Envelope reply;
    *reply.mutable_pair_result() = handle_pair_request(*shared, envelope.pair_request(), peer);
    (void)co_await proto::write_frame(stream, reply);
    close_sending(stream);
    co_return;
  }
  if (envelope.msg_case() != Envelope::kHello) co_return;

  const auto& hello = envelope.hello();
  // No paired phone has an id the link would refuse: such a Hello is not looked up.
  const bool valid_id = valid_phone_id(hello.device_id());
  auto phone = valid_id ? authenticate(*shared, hello) : std::nullopt;
  if (!phone) {
    Envelope refusal;
    refusal.mutable_error()->set_message("not paired with this PC");
    (void)co_await proto::write_frame(stream, refusal);
    if (valid_id) {
      TQ_LOG_THROTTLED(*shared->stranger_lines, log(), base::log::Level::Info, "link: unknown or unauthenticated phone",
                       base::log::kv("id", hello.device_id()), base::log::kv("peer", peer));
    } else {
      TQ_LOG_THROTTLED(*shared->stranger_lines, log(), base::log::Level::Info, "link: Hello with an invalid id refused",
                       base::log::kv("id", base::cut_for_log(hello.device_id())),
                       base::log::kv("id_bytes", hello.device_id().size()), base::log::kv("peer", peer));
    }
    close_sending(stream);
    co_return;
  }
  if (!slot.release()) co_return;
  update_name(*shared, *phone, hello.device_name());
  std::optional<std::string> claimed_serial;
  if (!hello.serial().empty()) claimed_serial = hello.serial();

  {
    Envelope reply;
    auto& h = *reply.mutable_hello();
    h.set_protocol_version(kProtocolVersion);
    h.set_component_version(std::string(base::app_version));
    h.set_role(kRolePc);
    h.set_device_id(shared->id);
    h.set_device_name(shared->pc_name);
    if (!co_await proto::write_frame(stream, reply)) co_return;
  }

  const auto& ex = shared->executor;
  auto [outgoing_tx, outgoing_rx] = base::channel<Envelope>(ex, base::unbounded);
  auto [file_out_tx, file_out_rx] = base::channel<Envelope>(ex, 4);
  auto [reader_tx, reader_rx] = base::channel<Envelope>(ex, 16);
  auto [clipboard_tx, clipboard_rx] = base::channel<ClipboardUpdate>(ex, 16);
  auto [notices_tx, notices_rx] = base::channel<PhoneNotice>(ex, 64);
  auto [files_tx, files_rx] = base::channel<Envelope>(ex, 64);
  auto [disconnected_tx, disconnected_rx] = base::oneshot<std::uint64_t>(ex);
  const std::uint64_t generation = shared->next_generation.fetch_add(1);
  auto stop = std::make_shared<WriterStop>(strand);

  // The reader and the writer share the TLS stream, so both run on this connection's strand.
  base::Signal reader_done;
  base::Signal writer_done;
  asio::cancellation_signal reader_cancel;
  asio::co_spawn(strand, read_loop(stream, std::move(reader_tx), std::move(files_tx)),
                 asio::bind_cancellation_slot(reader_cancel.slot(), [reader_done](std::exception_ptr) mutable {
                   reader_done.set();
                 }));
  asio::co_spawn(strand,
                 write_loop(stream, shared,
                            WriterParts{phone->id, std::move(reader_rx), std::move(outgoing_rx), std::move(file_out_rx),
                                        std::move(clipboard_tx), std::move(notices_tx), stop}),
                 asio::bind_cancellation_slot(stop->signal().slot(), [writer_done](std::exception_ptr) mutable {
                   writer_done.set();
                 }));

  std::shared_ptr<WriterStop> older;
  {
    std::lock_guard lock(shared->live_mutex);
    auto& entry = shared->live[phone->id];
    older = std::move(entry.stop);
    entry = LiveEntry{generation, stop};
  }
  if (older) older->stop();

  TQ_INFO(log(), "link: phone connected", base::log::kv("id", phone->id),
          base::log::kv("name", base::cut_for_log(phone->name)));
  LinkEvent::Connected connected{phone->id,
                                 phone->name,
                                 phone->serial,
                                 std::move(claimed_serial),
                                 generation,
                                 std::move(outgoing_tx),
                                 std::move(file_out_tx),
                                 std::move(clipboard_rx),
                                 std::move(notices_rx),
                                 std::move(files_rx),
                                 shared->receive_slots,
                                 std::move(disconnected_rx)};
  shared->send_event(LinkEvent{std::move(connected)});

  co_await writer_done.wait();
  reader_cancel.emit(asio::cancellation_type::terminal);
  boost::system::error_code ignored;
  stream.next_layer().cancel(ignored);
  co_await reader_done.wait();

  {
    std::lock_guard lock(shared->live_mutex);
    auto it = shared->live.find(phone->id);
    if (it != shared->live.end() && it->second.generation == generation) shared->live.erase(it);
  }
  disconnected_tx.send(generation);
  TQ_INFO(log(), "link: phone disconnected", base::log::kv("id", phone->id));
}

}  // namespace phone_link::detail
