#pragma once
// The state one link server shares with its accept loop and connections. Each table has its
// own mutex; no code holds two of them at once or keeps one across a wait.
#include "base/log.hpp"
#include "phone_link/files.hpp"
#include "phone_link/server.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <map>
#include <mutex>

namespace phone_link::detail {

inline base::log::Target& log() {
  static auto& target = base::log::target("tarnquill_link");
  return target;
}

struct PendingPairing {
  std::string code;
  std::chrono::steady_clock::time_point expires;
  unsigned wrong_codes = 0;
};

// Stops one connection's writer from any thread.
class WriterStop : public std::enable_shared_from_this<WriterStop> {
public:
  explicit WriterStop(asio::any_io_executor strand) : strand_(std::move(strand)) {}
  void stop();
  bool stopped() const { return stopped_.load(); }
  // Touched on the connection's strand only.
  asio::cancellation_signal& signal() { return signal_; }

private:
  asio::any_io_executor strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> stopped_{false};
};

struct LiveEntry {
  std::uint64_t generation = 0;
  std::shared_ptr<WriterStop> stop;
};

struct Shared {
  asio::any_io_executor executor;
  std::string id;
  std::string pc_name;
  std::string fingerprint;
  std::uint16_t port = 0;
  LinkLimits limits;
  std::shared_ptr<asio::ssl::context> tls;
  base::Sender<LinkEvent> events;
  std::shared_ptr<files::ReceiveSlots> receive_slots;
  std::atomic<std::uint64_t> next_generation{1};

  mutable std::mutex paired_mutex;  // "paired"
  std::map<std::string, LinkPhone, std::less<>> paired;

  mutable std::mutex pairing_mutex;  // "pairing"
  std::optional<PendingPairing> pairing;

  mutable std::mutex live_mutex;  // "live"
  std::map<std::string, LiveEntry, std::less<>> live;

  mutable std::mutex statuses_mutex;  // "statuses"
  std::map<std::string, PhoneStatus, std::less<>> statuses;

  // Connections not yet authenticated, in total and per peer address.
  mutable std::mutex unauth_mutex;
  std::size_t unauth_total = 0;
  std::map<std::string, std::size_t, std::less<>> unauth_per_peer;

  void send_event(LinkEvent event) { events.try_send(std::move(event)); }
  // Puts `phone` under its id; true when that id was paired before.
  // Stores the phone, keeping the serial an earlier record bound when it brings none (filled into
  // `phone`); true when it replaced a record.
  bool store_paired(LinkPhone& phone);
  // Binds the serial found over adb to a phone paired without one; true when it changed.
  bool bind_serial(std::string_view id, const std::string& serial);
};

// One counted unauthenticated connection; releasing it frees its place.
class UnauthSlot {
public:
  static std::optional<UnauthSlot> take(std::shared_ptr<Shared> shared, std::string peer);
  UnauthSlot(UnauthSlot&& other) noexcept : shared_(std::move(other.shared_)), peer_(std::move(other.peer_)) {}
  UnauthSlot& operator=(UnauthSlot&&) = delete;
  ~UnauthSlot() { release(); }
  void release();

private:
  UnauthSlot(std::shared_ptr<Shared> shared, std::string peer) : shared_(std::move(shared)), peer_(std::move(peer)) {}
  std::shared_ptr<Shared> shared_;
  std::string peer_;
};

// Looks the phone of a Hello up and checks its token; copies the entry out of the table.
std::optional<LinkPhone> authenticate(Shared& shared, const proto::v1::Hello& hello);
proto::v1::PairResult handle_pair_request(Shared& shared, const proto::v1::PairRequest& request);
DirectPairing prepare_direct(std::string id, std::string name, std::optional<std::string> serial);
void commit_direct(Shared& shared, LinkPhone phone);

// The per-connection task: handshake, first message, then pairing or the phone's reader and writer.
asio::awaitable<void> handle_connection(std::shared_ptr<Shared> shared, asio::ip::tcp::socket socket,
                                        std::string peer, UnauthSlot slot);

}  // namespace phone_link::detail
