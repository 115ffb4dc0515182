/*
 * Checks the three texts an AdbError offers: the display line, the list of causes and the debug
 * form. Each table row builds one error and states all three, and a single parameterised body
 * compares them. Errors built from a system error code take their cause from that code's message,
 * while those built from plain text have no causes.
 */
#include "adb_client/client.hpp"
#include "adb_client/error.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace {

using namespace adb_client;

// `causes` is compared as a whole list, so an empty one asserts that the error reports no cause at
// all.
struct ErrorCase {
  const char* name;
  AdbError error;
  const char* display;
  std::vector<std::string> causes;
  const char* debug;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ErrorTexts : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTexts, DisplayCausesAndDebug) {
  EXPECT_EQ(GetParam().error.display(), GetParam().display);
  EXPECT_EQ(GetParam().error.causes(), GetParam().causes);
  EXPECT_EQ(GetParam().error.debug(), GetParam().debug);
}

// The expected texts contain the system's own messages for these two codes, as Linux words them.
const boost::system::error_code refused = boost::asio::error::connection_refused;
const boost::system::error_code reset = boost::asio::error::connection_reset;

// ServerUnavailable leaves the reason out of its display line and gives it only as a cause,
// whereas Io has it in both. An IPv6 address is put in brackets, since in "::1:5037" the port
// could not be told from the address.
INSTANTIATE_TEST_SUITE_P(
    Variants, ErrorTexts,
    ::testing::Values(
        ErrorCase{"DefaultServerUnavailable", AdbError(AdbError::ServerUnavailable{AdbClient().server(), refused}),
                  "adb server is not reachable at 127.0.0.1:5037", {"Connection refused"},
                  "ServerUnavailable(127.0.0.1:5037, Connection refused)"},
        ErrorCase{"Ipv6ServerUnavailable",
                  AdbError(AdbError::ServerUnavailable{{boost::asio::ip::make_address("::1"), 5037}, refused}),
                  "adb server is not reachable at [::1]:5037", {"Connection refused"},
                  "ServerUnavailable([::1]:5037, Connection refused)"},
        ErrorCase{"Failed", AdbError::failed("device offline"), "adb: device offline", {}, "Failed(device offline)"},
        ErrorCase{"Protocol", AdbError::protocol("unexpected status \"okay\""),
                  "adb protocol: unexpected status \"okay\"", {}, "Protocol(unexpected status \"okay\")"},
        ErrorCase{"Io", AdbError::io(reset), "i/o: Connection reset by peer", {"Connection reset by peer"},
                  "Io(Connection reset by peer)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
