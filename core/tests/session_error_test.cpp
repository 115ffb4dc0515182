/*
 * Checks the texts that errors show to the user and to the log as they pass up through the layers.
 * A session error wraps a transport, control, bootstrap or adb error and must leave its message
 * and causes as they were, while debug() names the layers from the outside in. A second group
 * covers choosing the model name from a phone's output.
 */
#include "core/session.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SessionError, ShowsTheWrappedErrorUnchanged) {
  const core::session::Error not_online(core::transport::Error(core::transport::Error::NotOnline{"ABC"}));
  EXPECT_EQ(not_online.display(), "ABC is not online; plug it in via USB or run `tarnquill connect`");
  // Nothing lies beneath this error, so the list is empty. The i/o error below has the system's
  // error as its one cause.
  EXPECT_TRUE(not_online.causes().empty());
  EXPECT_EQ(not_online.debug(), "Transport(NotOnline(ABC))");

  const boost::system::error_code refused = boost::asio::error::connection_refused;
  const core::session::Error control_error(core::control::Error(core::control::Error::Io{refused}));
  EXPECT_EQ(control_error.display(), "i/o: Connection refused");
  EXPECT_EQ(control_error.causes(), std::vector<std::string>{"Connection refused"});
  EXPECT_EQ(control_error.debug(), "Control(Io(Connection refused))");

  const core::session::Error bootstrap_error(core::bootstrap::Error(core::bootstrap::Error::ServerDidNotStart{}));
  EXPECT_EQ(bootstrap_error.debug(), "Bootstrap(ServerDidNotStart)");

  // An adb error is compared with itself before wrapping, so the check holds whatever its wording
  // is.
  const auto adb = adb_client::AdbError::failed("device offline");
  const core::session::Error adb_error(adb);
  EXPECT_EQ(adb_error.display(), adb.display());
  EXPECT_EQ(adb_error.causes(), adb.causes());
}

TEST(ControlError, ProtocolTextCarriesTheFrameError) {
  const core::control::Error e(core::control::Error::Proto{proto::FrameError::too_large(16'777'217)});
  EXPECT_EQ(e.display(), "protocol: frame of 16777217 bytes exceeds limit of 16777216");
  // The first number is the announced size and the second the limit it broke.
  EXPECT_EQ(e.debug(), "Proto(TooLarge(16777217, 16777216))");
  EXPECT_EQ(core::control::Error(core::control::Error::Closed{}).debug(), "Closed");
}

struct ModelCase {
  std::string name;
  std::string output;
  std::optional<std::string> expected;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class ModelLine : public testing::TestWithParam<ModelCase> {};

// The first line that still has text after trimming wins, so "\n  Pixel 7 \n" gives "Pixel 7".
// Output with nothing but blank lines gives nothing, and a last line needs no line ending.
TEST_P(ModelLine, Picks) { EXPECT_EQ(core::transport::first_nonempty_line(GetParam().output), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Table, ModelLine,
                         testing::Values(ModelCase{"MarketingName", "Pixel Seven\r\nPixel 7\n", "Pixel Seven"},
                                         ModelCase{"EmptyMarketingName", "\n  Pixel 7 \n", "Pixel 7"},
                                         ModelCase{"Neither", "\n\r\n", std::nullopt},
                                         ModelCase{"NoLineEnd", "\nModel", "Model"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
