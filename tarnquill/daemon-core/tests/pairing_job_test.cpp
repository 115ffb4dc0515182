// The daemon's pairing task against a scripted adb server, browsing with its own mDNS handle
// in the test's own mDNS network.
#include "daemon/core/pairing_job.hpp"

#include "discovery/pairing.hpp"
#include "test_support/coro.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/mdns_net.hpp"
#include "test_support/real_adb_server.hpp"
#include "test_support/scripted_adb.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace tarnquill::daemon {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedAdb;
using test_support::run;

const std::string PAIRED = "Successfully paired to 192.0.2.2:41000 [guid=adb-R5CTX9ABC-Zk9xQw]";
const std::string TIMEOUT = "timed out waiting for the phone (QR code scanned / pairing dialog open?)";

// The result the task sends for `job`, or none when it sent nothing.
std::optional<PairingResult> pairing_result(const adb_client::AdbClient& adb, PairingJob job,
                                            std::chrono::steady_clock::duration limit = 20s) {
  std::optional<PairingResult> result;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = base::oneshot<PairingResult>(ex);
    co_await run_pairing(adb, std::move(job), std::move(tx), limit);
    if (auto sent = co_await rx.recv()) result = std::move(*sent);
  });
  return result;
}

std::string shown(const std::optional<PairingResult>& result) {
  if (!result) return "(nothing sent)";
  return (result->ok() ? "serial " : "error ") + std::visit([](const std::string& s) { return s; }, result->value);
}

PairingJob code_job(std::string code, std::optional<std::string> addr) {
  return {PairingJob::Code{std::move(code), std::move(addr)}};
}

// Every job opens an mDNS handle, so each case needs an avahi-daemon. The network lives for
// the suite: libdbus reads the system bus address only once per process.
class PairingTask : public testing::Test {
protected:
  static void SetUpTestSuite() {
    net_ = test_support::MdnsNet::start(why_).release();
    if (net_) setenv("DBUS_SYSTEM_BUS_ADDRESS", net_->bus_a().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  void SetUp() override {
    if (!net_) GTEST_SKIP() << why_;
  }

  static inline test_support::MdnsNet* net_ = nullptr;
  static inline std::string why_;
  ScriptedAdb adb_;
};

TEST_F(PairingTask, ACodeWithAnAddressSendsThePairedSerialAndLogsTheReply) {
  adb_.reply_okay_text("host:pair:123456:192.0.2.2:41000", PAIRED);
  test_support::LogCapture log("tarnquill::daemon=info");
  auto result = pairing_result(adb_client::AdbClient(adb_.endpoint()), code_job("123456", "192.0.2.2:41000"));
  ASSERT_TRUE(result && result->ok()) << shown(result);
  EXPECT_EQ(std::get<0>(result->value), "R5CTX9ABC");
  EXPECT_EQ(adb_.requests(), std::vector<std::string>{"host:pair:123456:192.0.2.2:41000"});
  EXPECT_EQ(log.matching(PAIRED).size(), 1u);
}

struct FailureCase {
  const char* name;
  std::string code;
  std::string reply;  // the scripted server's answer to the pairing request; empty: no server
  std::string text;   // the error text sent; for no server, what follows the address
};

TEST_F(PairingTask, FailuresSendTheErrorWithItsCauses) {
  const auto refused = make_error_code(boost::asio::error::connection_refused).message();
  const FailureCase cases[] = {
      {"a wrong code", "654321", "Failed: Wrong password or connection was dropped.",
       "adb: Failed: Wrong password or connection was dropped."},
      {"not six digits: no request", "12345", "", "the pairing code is 6 digits"},
      {"no adb server", "123456", "", ": " + refused},
      {"a reply without a guid", "123456", "Successfully paired to 192.0.2.2:41000",
       "paired, but adb didn't report the phone's serial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAdb adb;
    std::optional<adb_client::AdbClient> client;
    std::string expected = c.text;
    if (!c.reply.empty()) {
      adb.reply_okay_text("host:pair:" + c.code + ":192.0.2.2:41000", c.reply);
      client.emplace(adb.endpoint());
    } else {
      auto port = test_support::free_port();
      client.emplace(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
      if (c.text.starts_with(": ")) expected = "adb server is not reachable at 127.0.0.1:" + std::to_string(port) + c.text;
    }
    auto result = pairing_result(*client, code_job(c.code, "192.0.2.2:41000"));
    EXPECT_EQ(shown(result), "error " + expected);
  }
}

// Before the QR cases, whose withdrawn services may linger a moment in avahi's cache when all
// cases share one process: without an address any pairing service will do.
TEST_F(PairingTask, ACodeWithoutAnAddressPairsWithTheAnnouncedDialog) {
  for (const char* host : {"192.0.2.2", "192.0.2.130"})
    adb_.reply_okay_text(std::string("host:pair:123456:") + host + ":41003",
                         std::string("Successfully paired to ") + host + ":41003 [guid=adb-R5CTX9ABC-Zk9xQw]");
  auto dialog = net_->publish("adb-R5CTX9ABC-Zk9xQw", "_adb-tls-pairing._tcp", 41003);
  auto result = pairing_result(adb_client::AdbClient(adb_.endpoint()), code_job("123456", std::nullopt));
  net_->withdraw(dialog);
  ASSERT_TRUE(result && result->ok()) << shown(result);
  EXPECT_EQ(std::get<0>(result->value), "R5CTX9ABC");
  EXPECT_EQ(adb_.requests().size(), 1u);
}

TEST_F(PairingTask, AQrJobPairsWithTheServiceNamedInItsCode) {
  auto credentials = discovery::pairing::qr_credentials();
  // The phone is reached over either link of the test's network.
  for (const char* host : {"192.0.2.2", "192.0.2.130"})
    adb_.reply_okay_text("host:pair:" + credentials.password + ":" + host + ":41000",
                         std::string("Successfully paired to ") + host + ":41000 [guid=adb-R5CTX9ABC-Zk9xQw]");
  // Another phone's pairing dialog is open too; only the scanned code's service counts.
  auto other = net_->publish("adb-OTHER-x1", "_adb-tls-pairing._tcp", 41001);
  auto scanned = net_->publish(credentials.service_name, "_adb-tls-pairing._tcp", 41000);
  auto result = pairing_result(adb_client::AdbClient(adb_.endpoint()), {PairingJob::Qr{credentials}});
  net_->withdraw(other);
  net_->withdraw(scanned);
  ASSERT_TRUE(result && result->ok()) << shown(result);
  EXPECT_EQ(std::get<0>(result->value), "R5CTX9ABC");
  auto requests = adb_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("host:pair:" + credentials.password + ":192.0.2.")) << requests[0];
}

TEST_F(PairingTask, AQrCodeNobodyScansEndsWithTheTimeoutText) {
  auto result = pairing_result(adb_client::AdbClient(adb_.endpoint()),
                               {PairingJob::Qr{discovery::pairing::qr_credentials()}}, 300ms);
  EXPECT_EQ(shown(result), "error " + TIMEOUT);
  EXPECT_TRUE(adb_.requests().empty());
}

TEST_F(PairingTask, AResultNobodyWaitsForIsDropped) {
  adb_.reply_okay_text("host:pair:123456:192.0.2.2:41000", PAIRED);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = base::oneshot<PairingResult>(ex);
    { auto gone = std::move(rx); }
    co_await run_pairing(adb_client::AdbClient(adb_.endpoint()), code_job("123456", "192.0.2.2:41000"), std::move(tx));
  });
  EXPECT_EQ(adb_.requests().size(), 1u);
}

}  // namespace
}  // namespace tarnquill::daemon
