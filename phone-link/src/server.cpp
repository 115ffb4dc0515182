// Starting the link server, its accept loop, and the handle's operations on the tables.
#include "shared.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace phone_link {

namespace detail {

// Can be called from any thread. The flag is set first, so stopped() reports true at once, while
// the cancellation is only posted: the signal may be touched on the strand alone. The posted
// handler holds a shared_from_this() reference, which keeps this object alive until it has run
// even if the caller drops its own. When base::running() is false for the strand, nothing is
// posted and the flag is the whole effect.
void WriterStop::stop() {
  stopped_.store(true);
  if (!base::running(strand_)) return;
  asio::post(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
}

// Counts a new connection under its peer address and in the total, or returns nullopt when it must
// be refused. Checks and updates happen under one lock, so two callers can't both take the last
// place. With a total cap of 3 and keys 4, 5 and 6 held, a newcomer evicts key 4 and enters as 7,
// leaving the size at 3.
std::optional<UnauthSlot> UnauthSlot::take(std::shared_ptr<Shared> shared, std::string peer,
                                           std::shared_ptr<WriterStop> stop) {
  std::optional<Shared::Unauthenticated> oldest;
  std::uint64_t key = 0;
  {
    std::lock_guard lock(shared->unauth_mutex);
    // operator[] creates a zero count for an unknown address; the refusal path erases it again, so
    // refused addresses leave no entries behind.
    auto& from_peer = shared->unauth_per_peer[peer];
    // The second condition holds only when the total cap is 0: there is then no oldest connection
    // to evict, and begin() below would be invalid.
    if (from_peer >= shared->limits.max_unauthenticated_per_peer ||
        (shared->unauth.size() >= shared->limits.max_unauthenticated && shared->unauth.empty())) {
      if (from_peer == 0) shared->unauth_per_peer.erase(peer);
      return std::nullopt;
    }
    // Counted before the eviction: if the oldest connection has the same address, its decrement
    // then can't reach zero and erase the entry this reference points to.
    ++from_peer;
    if (shared->unauth.size() >= shared->limits.max_unauthenticated) {
      auto first = shared->unauth.begin();
      oldest = std::move(first->second);
      shared->unauth.erase(first);
      auto count = shared->unauth_per_peer.find(oldest->peer);
      if (--count->second == 0) shared->unauth_per_peer.erase(count);
    }
    // Keys only grow, so the map's first entry is the connection that has waited longest.
    key = shared->next_unauth++;
    shared->unauth.emplace(key, Shared::Unauthenticated{std::move(peer), stop});
  }
  // Logging and stopping wait until the mutex is released. The evicted connection's own slot still
  // exists; its later release() finds no entry under its key and returns false.
  if (oldest) {
    TQ_LOG_THROTTLED(*shared->stranger_lines, log(), base::log::Level::Debug,
                     "link: unauthenticated connections at their cap, closing the oldest",
                     base::log::kv("peer", oldest->peer));
    oldest->stop->stop();
  }
  return UnauthSlot(std::move(shared), key, std::move(stop));
}

// Gives the place back once. Resetting shared_ turns later calls, including the destructor's, into
// no-ops that return false, and a moved-from slot behaves the same way. The per-address count is
// lowered only if the entry is still present, since take() has already lowered it for an evicted
// one.
bool UnauthSlot::release() {
  if (!shared_) return false;
  bool held = false;
  {
    std::lock_guard lock(shared_->unauth_mutex);
    auto entry = shared_->unauth.find(key_);
    if (entry != shared_->unauth.end()) {
      held = true;
      auto count = shared_->unauth_per_peer.find(entry->second.peer);
      if (--count->second == 0) shared_->unauth_per_peer.erase(count);
      shared_->unauth.erase(entry);
    }
  }
  shared_.reset();
  return held;
}

namespace {

// Reports the earliest queued OpenSSL error and clears the rest, because the queue belongs to the
// thread and leftovers would be blamed on a later failure. With an empty queue the text is just
// the step's name.
std::string openssl_error(std::string_view step) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(step);
  char text[256] = {};
  ERR_error_string_n(code, text, sizeof text);
  return fmt::format("{}: {}", step, text);
}

// Builds the server's TLS context from the DER certificate and key. Minimum and maximum version
// are both 1.3, so older handshakes fail. VERIFY_NONE on a server means no client certificate is
// requested; phones are identified later, by the token in their Hello.
base::Result<std::shared_ptr<asio::ssl::context>, LinkError> tls_config(const LinkIdentity& identity) {
  auto fail = [](std::string_view step) { return base::unexpected(LinkError(LinkError::Tls{openssl_error(step)})); };
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return fail("TLS 1.3 only");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(identity.cert_der.size()), identity.cert_der.data()) != 1) {
    return fail("certificate");
  }
  // d2i_AutoPrivateKey advances the pointer it is given, so it gets a copy.
  const unsigned char* p = identity.key_der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(identity.key_der.size()));
  if (key == nullptr) return fail("private key");
  // The context takes its own reference to the key, so ours is freed whether or not the call
  // succeeded. The check that follows rejects a key that doesn't belong to the certificate.
  const int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) return fail("private key");
  return tls;
}

void set_user_timeout(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
  // A phone that vanishes mid-write would otherwise hold the connection for many minutes.
  const unsigned int ms = static_cast<unsigned int>(limit.count());
  setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

// Runs until the acceptor's wait is cancelled. Each accepted socket gets its own strand, stop and
// slot before its task starts, so a connection is counted from the moment it exists.
asio::awaitable<void> accept_loop(std::shared_ptr<Shared> shared, asio::ip::tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      TQ_WARN(log(), fmt::format("link accept: {}", ec.message()));
      // An error such as running out of file descriptors can repeat immediately; the pause keeps
      // the loop from spinning and flooding the log.
      asio::steady_timer pause(acceptor.get_executor(), shared->limits.accept_retry);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    set_user_timeout(socket, shared->limits.tcp_user_timeout);
    const auto remote = socket.remote_endpoint(ignored);
    // The remote address can't be read if the peer has already disconnected. All such sockets
    // share the name "?" and so one per-address count.
    std::string peer = ignored ? std::string("?") : remote.address().to_string();
    auto strand = base::fresh_strand(shared->executor);
    auto stop = std::make_shared<WriterStop>(strand);
    auto slot = UnauthSlot::take(shared, peer, stop);
    if (!slot) {
      TQ_LOG_THROTTLED(*shared->stranger_lines, log(), base::log::Level::Debug,
                       "link: too many unauthenticated connections, closing one", base::log::kv("peer", peer));
      socket.close(ignored);
      continue;
    }
    // A connection belongs to its own task, not to the server: it runs on after the server
    // handle is dropped until it ends by itself. Until it is authenticated, making room for
    // a newer connection stops it.
    asio::co_spawn(strand, handle_connection(shared, std::move(socket), std::move(peer), std::move(*slot)),
                   asio::bind_cancellation_slot(stop->signal().slot(), [stop](std::exception_ptr) {}));
  }
}

}  // namespace

}  // namespace detail

asio::awaitable<base::Result<LinkServer, LinkError>> LinkServer::start(asio::any_io_executor executor,
                                                                      LinkIdentity identity, std::uint16_t port,
                                                                      std::vector<LinkPhone> paired,
                                                                      LinkLimits limits) {
  using detail::log;
  // Done before a socket is opened, so an unusable certificate or key fails without ever occupying
  // the port.
  auto tls = detail::tls_config(identity);
  if (!tls) co_return base::unexpected(std::move(tls).error());

  asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint where(asio::ip::address_v4::any(), port);
  acceptor.open(where.protocol(), ec);
  // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return base::unexpected(LinkError(LinkError::Io{ec}));
  // Port 0 makes the system choose one, so the real number is read back here; the announcement and
  // pairing addresses use it.
  const auto local = acceptor.local_endpoint(ec);
  if (ec) co_return base::unexpected(LinkError(LinkError::Io{ec}));

  auto [events_tx, events_rx] = base::channel<LinkEvent>(executor, base::unbounded);
  auto shared = std::make_shared<detail::Shared>();
  shared->executor = executor;
  shared->id = identity.id;
  shared->pc_name = identity.pc_name;
  shared->fingerprint = identity.fingerprint;
  shared->port = local.port();
  // Reads `limits` before it is moved into the shared state two statements later; the throttle
  // below must read the moved copy instead.
  shared->receive_slots =
      std::make_shared<files::ReceiveSlots>(limits.max_receiving, limits.max_receiving_per_connection);
  shared->limits = std::move(limits);
  shared->stranger_lines =
      std::make_unique<base::log::Throttle>(shared->limits.stranger_log_lines, shared->limits.stranger_log_period);
  shared->tls = std::move(*tls);
  shared->events = std::move(events_tx);
  // The id is copied out first because the phone is moved in the same call. If an id occurs twice
  // in `paired`, the later record wins.
  for (auto& phone : paired) {
    auto id = phone.id;
    shared->paired.insert_or_assign(std::move(id), std::move(phone));
  }

  LinkServer server;
  server.shared_ = shared;
  server.events_ = std::move(events_rx);
  // A failed announcement is not fatal: the server runs on without one.
  auto announced = advertise(identity, shared->port);
  if (announced) {
    server.announcement_ = std::move(*announced);
  } else {
    TQ_WARN(log(), fmt::format("link: mDNS announcement failed ({}); phones can still pair by QR",
                               announced.error().display()));
  }
  TQ_INFO(log(), "link listening", base::log::kv("port", shared->port));
  // Spawned last, once the shared state is filled in. Clients connecting since listen() wait in
  // the backlog until then.
  server.accept_ = base::Task<void>::spawn(executor, detail::accept_loop(shared, std::move(acceptor)));
  co_return std::move(server);
}

LinkServer::LinkServer(LinkServer&&) noexcept = default;
LinkServer& LinkServer::operator=(LinkServer&&) noexcept = default;
// Stops accepting only; connection tasks hold their own reference to the shared state.
LinkServer::~LinkServer() { abort(); }

void LinkServer::abort() { accept_.abort(); }

std::uint16_t LinkServer::port() const { return shared_->port; }
const std::string& LinkServer::id() const { return shared_->id; }
const std::string& LinkServer::pc_name() const { return shared_->pc_name; }
const std::string& LinkServer::fingerprint() const { return shared_->fingerprint; }
// Moves the receiver out, so only the first call yields the working one.
base::Receiver<LinkEvent> LinkServer::take_events() { return std::move(events_); }

// Replaces any pending offer: the previous code stops matching, and the wrong-code counts start
// again from zero.
LinkPairingOffer LinkServer::start_pairing() {
  const auto expires = std::chrono::steady_clock::now() + shared_->limits.pairing_window;
  auto code = new_pairing_code();
  const auto url = pairing_url(shared_->id, shared_->pc_name, shared_->fingerprint, code,
                               local_addresses(shared_->port), shared_->limits.site_root);
  {
    std::lock_guard lock(shared_->pairing_mutex);
    shared_->pairing = detail::PendingPairing{code, expires, 0};
  }
  return {url, std::move(code), expires};
}

void LinkServer::cancel_pairing() {
  std::lock_guard lock(shared_->pairing_mutex);
  shared_->pairing.reset();
}

proto::v1::PairResult LinkServer::handle_pair_request(const proto::v1::PairRequest& request, std::string_view peer) {
  return detail::handle_pair_request(*shared_, request, peer);
}

DirectPairing LinkServer::prepare_direct(std::string id, std::string name, std::optional<std::string> serial) const {
  return detail::prepare_direct(std::move(id), std::move(name), std::move(serial));
}

void LinkServer::commit_direct(LinkPhone phone) { detail::commit_direct(*shared_, std::move(phone)); }

bool LinkServer::bind_serial(std::string_view id, const std::string& serial) { return shared_->bind_serial(id, serial); }

bool LinkServer::is_paired(std::string_view id) const {
  std::lock_guard lock(shared_->paired_mutex);
  return shared_->paired.find(id) != shared_->paired.end();
}

std::vector<std::string> LinkServer::addresses() const { return local_addresses(shared_->port); }

std::optional<PhoneStatus> LinkServer::phone_status(std::string_view id) const {
  std::lock_guard lock(shared_->statuses_mutex);
  auto it = shared_->statuses.find(id);
  if (it == shared_->statuses.end()) return std::nullopt;
  return it->second;
}

// Removes the pairing first, then the live connection. In the reverse order the phone could
// reconnect between the two steps with its record still valid. The two mutexes are taken one after
// the other, and stop() runs with neither held. The result speaks only of the pairing record, not
// of whether a connection was ended.
bool LinkServer::forget(std::string_view id) {
  bool was_paired = false;
  {
    std::lock_guard lock(shared_->paired_mutex);
    auto it = shared_->paired.find(id);
    if (it != shared_->paired.end()) {
      shared_->paired.erase(it);
      was_paired = true;
    }
  }
  std::shared_ptr<detail::WriterStop> stop;
  {
    std::lock_guard lock(shared_->live_mutex);
    auto it = shared_->live.find(id);
    if (it != shared_->live.end()) {
      stop = std::move(it->second.stop);
      shared_->live.erase(it);
    }
  }
  if (stop) stop->stop();
  return was_paired;
}

}  // namespace phone_link
