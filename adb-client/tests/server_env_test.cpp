/*
 * Checks how the ADB_SERVER_SOCKET variable selects the server a client talks to, and which
 * address is picked from several. Each table case sets or clears the variable, calls
 * adb_server_from_env and compares either the resulting endpoint or the error message. The
 * variable belongs to the whole process, so the fixture clears it after each case.
 */
#include "adb_client/server_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace adb_client;
using adb_client::tcp;
namespace ip = boost::asio::ip;

// Exactly one of `endpoint` and `error` is set in each case, and `endpoint` decides which branch
// of the test runs.
struct EnvCase {
  const char* name;
  const char* value;  // nullptr: unset
  const char* endpoint;  // expected "host:port", or nullptr on error
  const char* error;
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class AdbServerFromEnv : public ::testing::TestWithParam<EnvCase> {
protected:
  void TearDown() override { ::unsetenv("ADB_SERVER_SOCKET"); }
};

TEST_P(AdbServerFromEnv, Cases) {
  const auto& p = GetParam();
  // The unset case clears the variable explicitly, because the test process may have inherited one
  // from its environment.
  if (p.value) ::setenv("ADB_SERVER_SOCKET", p.value, 1);
  else ::unsetenv("ADB_SERVER_SOCKET");
  auto got = adb_server_from_env();
  if (p.endpoint) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(adb_client::format_endpoint(got->server()), p.endpoint);
    EXPECT_EQ(got->program(), "adb");
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), p.error);
    EXPECT_TRUE(got.error().causes().empty());
  }
}

// A value that is not valid UTF-8 counts as unset and gives the default, not an error. Otherwise
// the messages show the order of checks: first the lower-case "tcp:" prefix, then the host and
// port shape, then the port's range, where 65536 is one too many.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdbServerFromEnv,
    ::testing::Values(
        EnvCase{"Unset", nullptr, "127.0.0.1:5037", nullptr},
        EnvCase{"NotUtf8IsUnset", "tcp:\xff", "127.0.0.1:5037", nullptr},
        EnvCase{"Ipv4Literal", "tcp:127.0.0.2:5038", "127.0.0.2:5038", nullptr},
        EnvCase{"BracketedIpv6", "tcp:[::1]:5039", "[::1]:5039", nullptr},
        EnvCase{"Localhost", "tcp:localhost:5040", "127.0.0.1:5040", nullptr},
        EnvCase{"NoPrefix", "localhost:5037", nullptr, "ADB_SERVER_SOCKET must be tcp:<host>:<port>"},
        EnvCase{"UpperCasePrefix", "TCP:localhost:5037", nullptr, "ADB_SERVER_SOCKET must be tcp:<host>:<port>"},
        EnvCase{"Short", "tcp", nullptr, "ADB_SERVER_SOCKET must be tcp:<host>:<port>"},
        EnvCase{"PrefixAlone", "tcp:", nullptr, "invalid socket address"},
        EnvCase{"NoPort", "tcp:localhost", nullptr, "invalid socket address"},
        EnvCase{"BadPort", "tcp:localhost:65536", nullptr, "invalid port value"}),
    [](const auto& info) { return info.param.name; });

// The first IPv4 address wins even behind an IPv6 one, so {v6a, v4a, v4b} gives v4a. With no IPv4
// address the first entry is taken, whatever its value.
TEST(PickAddress, FirstIpv4ElseFirst) {
  const tcp::endpoint v6a(ip::make_address("::1"), 1), v6b(ip::make_address("fe80::1"), 1);
  const tcp::endpoint v4a(ip::make_address("127.0.0.1"), 1), v4b(ip::make_address("127.0.0.2"), 1);
  EXPECT_EQ(pick_address(std::vector{v6a, v4a, v4b}), v4a);
  EXPECT_EQ(pick_address(std::vector{v6b, v6a}), v6b);
  EXPECT_EQ(pick_address(std::vector{v4b}), v4b);
}

}  // namespace
