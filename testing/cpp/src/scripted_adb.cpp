/*
 * Serves adb host requests from scripted state, with one thread accepting and one more for each
 * connection. A request is logged, then matched against the handlers set with `on`, then against
 * the built-in device answers, and fails if neither knows it. One mutex guards the script, the
 * device list, the log and the sets of open connections and trackers; methods ending in `_locked`
 * expect the caller to hold it. Changes to the device list reach the trackers through
 * `push_listing`, which takes the mutex itself.
 */
#include "test_support/scripted_adb.hpp"

#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

namespace test_support {

namespace {

// Four hex digits of length, then the text: "unknown host service" has 20 characters and becomes
// "0014unknown host service". Texts must stay within 65535 bytes to fit the four digits.
std::string prefixed(std::string_view text) { return fmt::format("{:04x}{}", text.size(), text); }

// "phone1\tdevice" gives "phone1"; a line without blanks is its own serial.
std::string serial_of(std::string_view line) { return std::string(line.substr(0, line.find_first_of(" \t"))); }

}  // namespace

ScriptedAdb::ScriptedAdb() : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
  endpoint_ = acceptor_.local_endpoint();
  // Started last, when the members the thread uses are ready. `endpoint_` does not change after
  // this, so it is read without the mutex.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

ScriptedAdb::~ScriptedAdb() {
  {
    // The lock must be released before the joins below, because each connection thread takes it to
    // finish.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Unblocks the handlers still reading, then the accept.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // Joined first: only the accept loop adds to `connections_`, so the vector is stable for the
  // loop that follows.
  accept_thread_.join();
  for (auto& t : connections_) t.join();
}

// Matches the whole request text, and a second call for the same request replaces the first. The
// handler runs on the connection's thread.
void ScriptedAdb::on(std::string request, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[std::move(request)] = std::move(reply);
}

void ScriptedAdb::reply_okay_text(std::string request, std::string text) {
  on(std::move(request), [text](tcp::socket& s) {
    send_okay(s);
    send_prefixed(s, text);
    return false;
  });
}

void ScriptedAdb::reply_fail(std::string request, std::string message) {
  on(std::move(request), [message](tcp::socket& s) {
    send_fail(s, message);
    return false;
  });
}

void ScriptedAdb::accept_transport(std::string serial) {
  on("host:transport:" + serial, [](tcp::socket& s) {
    send_okay(s);
    return true;
  });
}

void ScriptedAdb::set_devices(std::vector<std::string> lines) {
  {
    std::lock_guard lock(mutex_);
    devices_ = std::move(lines);
  }
  // Called outside the scope above, since `push_listing` locks the same non-recursive mutex.
  push_listing();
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

std::vector<std::string> ScriptedAdb::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> ScriptedAdb::requests_starting(std::string_view prefix) const {
  std::vector<std::string> out;
  for (auto& r : requests())
    if (r.starts_with(prefix)) out.push_back(r);
  return out;
}

std::string ScriptedAdb::listing_locked() const {
  std::string text;
  for (const auto& line : devices_) text += line + "\n";
  return text;
}

// Trackers got their OKAY with the first listing, so later ones are only length and text. Holding
// the mutex during the writes keeps each socket alive, as `serve` must take it to remove a tracker
// before its socket goes.
void ScriptedAdb::push_listing() {
  std::lock_guard lock(mutex_);
  const std::string message = prefixed(listing_locked());
  for (auto* t : trackers_) {
    // A tracker whose client has gone must not keep the others from getting the listing.
    boost::system::error_code ignored;
    asio::write(*t, asio::buffer(message), ignored);
  }
}

void ScriptedAdb::accept_loop() {
  for (;;) {
    tcp::socket conn(io_);
    boost::system::error_code ec;
    acceptor_.accept(conn, ec);
    // Taken only after the blocking accept, so the other methods can work meanwhile. A connection
    // that arrives during shutdown sees `stopping_` and gets no thread.
    std::lock_guard lock(mutex_);
    if (ec || stopping_) return;
    open_fds_.insert(conn.native_handle());
    connections_.emplace_back([this, c = std::move(conn)]() mutable { serve(std::move(c)); });
  }
}

bool ScriptedAdb::answer_locked(const std::string& request, std::string& answer, bool& changed, bool& track) {
  if (request == "host:track-devices-l") {
    answer = "OKAY" + prefixed(listing_locked());
    track = true;
  } else if (request == "host:devices-l") {
    answer = "OKAY" + prefixed(listing_locked());
  } else if (request == "host:mdns:services") {
    answer = mdns_services_ ? "OKAY" + prefixed(*mdns_services_) : "FAIL" + prefixed("unknown host service");
  } else if (request.starts_with("host:connect:")) {
    auto it = connects_.find(request.substr(13));
    if (it == connects_.end()) {
      // A failed connect is still an OKAY answer; only the text tells of the failure.
      answer = "OKAY" + prefixed("failed to connect to " + request.substr(13));
    } else {
      answer = "OKAY" + prefixed(it->second.reply);
      if (auto adds = it->second.adds) {
        // Dropping the old line first keeps one line per serial: adding "phone1\tdevice" replaces
        // "phone1\toffline".
        std::erase_if(devices_, [&](const std::string& l) { return serial_of(l) == serial_of(*adds); });
        devices_.push_back(*adds);
        changed = true;
      }
    }
  } else if (request.starts_with("host:disconnect:")) {
    // 16 is the length of "host:disconnect:", as 13 above is that of "host:connect:".
    auto target = request.substr(16);
    auto before = devices_.size();
    std::erase_if(devices_, [&](const std::string& l) { return serial_of(l) == target; });
    answer = before == devices_.size() ? "FAIL" + prefixed("no such device '" + target + "'")
                                       : "OKAY" + prefixed("disconnected " + target);
    changed = true;
  } else {
    return false;
  }
  return true;
}

void ScriptedAdb::serve(tcp::socket conn) {
  try {
    for (;;) {
      const std::string request = read_request(conn);
      Reply reply;
      std::string answer;
      bool changed = false;
      bool track = false;
      bool scripted = false;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        // Handlers come first, so `on` can override a built-in answer. The handler is copied and
        // runs after the lock is released, so it may block or call methods such as `set_devices`.
        if (auto it = replies_.find(request); it != replies_.end())
          reply = it->second;
        else
          scripted = answer_locked(request, answer, changed, track);
      }
      if (reply) {
        // True means the client sends another request on this connection, as after
        // "host:transport:".
        if (reply(conn)) continue;
        break;
      }
      if (!scripted) {
        send_fail(conn, "unknown host service");
        break;
      }
      write_bytes(conn, answer);
      if (changed) push_listing();
      if (track) {
        {
          std::lock_guard lock(mutex_);
          trackers_.insert(&conn);
        }
        // Keeps `conn` open for `push_listing` until the client closes or the destructor shuts the
        // socket down.
        read_to_end(conn);
        std::lock_guard lock(mutex_);
        trackers_.erase(&conn);
      }
      break;
    }
  } catch (const std::exception&) {
    // The client went away in the middle of the script; the test judges what it saw.
  }
  std::lock_guard lock(mutex_);
  // The number leaves the set before `conn` is destroyed: once closed, it could be given to
  // another file, which the destructor's shutdown would then hit.
  open_fds_.erase(conn.native_handle());
}

}  // namespace test_support
