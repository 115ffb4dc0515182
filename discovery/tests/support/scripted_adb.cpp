/*
 * Speaks the host side of the adb wire protocol on a loopback socket, answering from tables that a
 * test fills in. One thread runs the io_context, where each accepted connection gets its own
 * coroutine that reads a single request, records it and replies. The tables and the request log
 * are shared with the test's thread under `mutex_`; `trackers_` has no lock because only work on
 * the io_context touches it.
 */
#include "support/scripted_adb.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace testing_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The length goes first as four hex digits: "abc" becomes "0003abc", an empty text "0000".
std::string prefixed(std::string_view text) { return fmt::format("{:04x}{}", text.size(), text); }

std::string serial_of(std::string_view line) { return std::string(line.substr(0, line.find_first_of(" \t"))); }

}  // namespace

// Port 0 lets the system pick a free port, which is read back before the thread starts, so
// endpoint() needs no lock. The accept loop is spawned first, since run() would return at once
// without work.
ScriptedAdb::ScriptedAdb() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  endpoint_ = acceptor_.local_endpoint();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

// The join must come before the members go, because the thread still uses them until run()
// returns.
ScriptedAdb::~ScriptedAdb() {
  io_.stop();
  thread_.join();
}

void ScriptedAdb::set_devices(std::vector<std::string> lines) {
  {
    std::lock_guard lock(mutex_);
    devices_ = std::move(lines);
  }
  // Posted because `trackers_` belongs to the io_context's thread.
  asio::post(io_, [this] { push_listing(); });
}

void ScriptedAdb::set_devices_quietly(std::vector<std::string> lines) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(lines);
}

void ScriptedAdb::on_connect(std::string target, std::string reply, std::optional<std::string> adds) {
  std::lock_guard lock(mutex_);
  connects_[std::move(target)] = Connect{std::move(reply), std::move(adds)};
}

void ScriptedAdb::set_mdns_services(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  mdns_services_ = std::move(text);
}

std::vector<ScriptedAdb::Request> ScriptedAdb::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Filters the copy that requests() makes, so the lock is not held here; matches stay in the order
// they were read.
std::vector<std::string> ScriptedAdb::requests_starting(std::string_view prefix) const {
  std::vector<std::string> out;
  for (auto& r : requests())
    if (r.text.starts_with(prefix)) out.push_back(r.text);
  return out;
}

// The caller holds `mutex_`; locking here too would deadlock, as the mutex is not recursive.
std::string ScriptedAdb::listing() const {
  std::string text;
  for (const auto& line : devices_) text += line + "\n";
  return text;
}

void ScriptedAdb::push_listing() {
  std::string message;
  {
    std::lock_guard lock(mutex_);
    message = prefixed(listing());
  }
  // The blocking writes keep this loop from being interleaved with a coroutine that changes
  // `trackers_`. A failed write is ignored so that the other trackers still get the listing.
  for (auto& t : trackers_) {
    boost::system::error_code ignored;
    asio::write(*t, asio::buffer(message), ignored);
  }
}

asio::awaitable<void> ScriptedAdb::accept_loop() {
  for (;;) {
    auto [ec, conn] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(io_, serve(std::move(conn)), asio::detached);
  }
}

asio::awaitable<void> ScriptedAdb::serve(tcp::socket conn) {
  char head[4];
  auto [ec, n] = co_await asio::async_read(conn, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // The head "000e" gives a 14-byte buffer, the size of "host:devices-l".
  std::string request(std::stoul(std::string(head, 4), nullptr, 16), '\0');
  std::tie(ec, n) = co_await asio::async_read(conn, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::string answer;
  bool track = false;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({Clock::now(), request});
    if (request == "host:track-devices-l") {
      answer = "OKAY" + prefixed(listing());
      track = true;
    } else if (request == "host:devices-l") {
      answer = "OKAY" + prefixed(listing());
    } else if (request == "host:mdns:services") {
      answer = mdns_services_ ? "OKAY" + prefixed(*mdns_services_) : "FAIL" + prefixed("unknown host service");
    } else if (request.starts_with("host:connect:")) {
      auto it = connects_.find(request.substr(13));
      if (it == connects_.end()) {
        answer = "OKAY" + prefixed("failed to connect to " + request.substr(13));
      } else {
        answer = "OKAY" + prefixed(it->second.reply);
        if (auto adds = it->second.adds) {
          // An older line with the same serial goes first, so a reconnect changes the device's
          // state instead of listing it twice.
          std::erase_if(devices_, [&](const std::string& l) { return serial_of(l) == serial_of(*adds); });
          devices_.push_back(*adds);
          // Posted, not called: push_listing() takes `mutex_`, which is still held here.
          asio::post(io_, [this] { push_listing(); });
        }
      }
    } else if (request.starts_with("host:disconnect:")) {
      auto target = request.substr(16);
      auto before = devices_.size();
      std::erase_if(devices_, [&](const std::string& l) { return serial_of(l) == target; });
      // An unchanged count means that no line had this serial.
      answer = before == devices_.size() ? "FAIL" + prefixed("no such device '" + target + "'")
                                         : "OKAY" + prefixed("disconnected " + target);
      asio::post(io_, [this] { push_listing(); });
    } else {
      answer = "FAIL" + prefixed("unknown host service");
    }
  }
  // Written after the lock is released, so a slow client cannot block the test's thread.
  co_await asio::async_write(conn, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  if (!track) co_return;
  auto shared = std::make_shared<tcp::socket>(std::move(conn));
  trackers_.push_back(shared);
  char sink[64];
  // Parks the coroutine until the client closes or sends something; either ends the tracking.
  co_await shared->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
  std::erase(trackers_, shared);
}

}  // namespace testing_support
