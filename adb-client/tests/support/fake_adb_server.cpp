/*
 * Answers adb requests from a table the tests fill: the peer hands a connection to the serve loop,
 * which records the request, looks up its reply and reads another request only when that reply
 * returns true.
 */
#include "fake_adb_server.hpp"

namespace testing_support {

FakeAdbServer::FakeAdbServer() : peer_([this](tcp::socket& conn) { serve(conn); }) {}

void FakeAdbServer::on(std::string request, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[std::move(request)] = std::move(reply);
}

void FakeAdbServer::reply_okay_text(std::string request, std::string text) {
  on(std::move(request), [text](tcp::socket& s) {
    send_okay(s);
    send_prefixed(s, text);
    return false;
  });
}

void FakeAdbServer::reply_fail(std::string request, std::string message) {
  on(std::move(request), [message](tcp::socket& s) {
    send_fail(s, message);
    return false;
  });
}

void FakeAdbServer::accept_transport(std::string serial) {
  on("host:transport:" + serial, [](tcp::socket& s) {
    send_okay(s);
    return true;
  });
}

std::vector<std::string> FakeAdbServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeAdbServer::serve(tcp::socket& conn) {
  for (;;) {
    const std::string request = read_request(conn);
    Reply reply;
    {
      // The reply is copied out so that it runs without the lock: it may block on the socket,
      // while `on` and `requests` need the same mutex from other threads.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (auto it = replies_.find(request); it != replies_.end()) reply = it->second;
    }
    if (!reply) {
      send_fail(conn, "unknown host service");
      return;
    }
    if (!reply(conn)) return;
  }
}

}  // namespace testing_support
