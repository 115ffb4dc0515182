#pragma once
// A scripted adb host-protocol server for what a real server with no phone cannot show:
// requests are answered from a table keyed by the exact request text; an unknown request
// gets FAIL "unknown host service", as the real server answers it.
#include "scripted_peer.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace testing_support {

class FakeAdbServer {
public:
  // Answers one request. Returns true when the client speaks on after the answer (a
  // "host:transport:" request is followed by the service request on the same connection).
  using Reply = std::function<bool(tcp::socket&)>;

  FakeAdbServer();

  void on(std::string request, Reply reply);
  // Common answers.
  void reply_okay_text(std::string request, std::string text);
  void reply_fail(std::string request, std::string message);
  // "host:transport:SERIAL" answered OKAY, the client continuing on the connection.
  void accept_transport(std::string serial);

  tcp::endpoint endpoint() const { return peer_.endpoint(); }
  std::vector<std::string> requests() const;

private:
  void serve(tcp::socket& conn);

  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
  ScriptedPeer peer_;
};

}  // namespace testing_support
