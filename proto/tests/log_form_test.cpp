/*
 * Checks what messages look like in the log: the kind of the member that is set, never its
 * contents. The fixture routes log lines into a vector, which the tests search after logging an
 * Envelope or decoding a broken one.
 */
#include "base/log.hpp"
#include "proto/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace proto;

class LogForm : public testing::Test {
protected:
  void SetUp() override {
    base::log::init(*base::log::Filter::parse("proto_test=trace,tarnquill_proto=warn"), false);
    base::log::set_line_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // The sink holds `this`, and each test has its own fixture object, so it must be removed before
  // that object is destroyed.
  void TearDown() override { base::log::set_line_sink({}); }

  std::vector<std::string> lines_;
};

TEST_F(LogForm, NamesTheKindAndLeavesSecretsOut) {
  static auto& log = base::log::target("proto_test");
  Envelope hello;
  hello.mutable_hello()->set_auth_secret("hello-token-123");
  hello.mutable_hello()->set_device_name("phone");
  Envelope pair;
  pair.mutable_pair_result()->set_secret("pair-secret-456");
  Envelope clip;
  clip.mutable_clipboard_update()->set_text("my password");

  TQ_INFO(log, "frame", base::log::kv("msg", hello));
  TQ_INFO(log, "frame", base::log::kv("msg", pair));
  TQ_INFO(log, "frame", base::log::kv("msg", clip));
  TQ_INFO(log, "frame", base::log::kv("msg", Envelope()));

  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_NE(lines_[0].find("msg=Hello"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[1].find("msg=PairResult"), std::string::npos) << lines_[1];
  EXPECT_NE(lines_[2].find("msg=ClipboardUpdate"), std::string::npos) << lines_[2];
  EXPECT_NE(lines_[3].find("msg=empty"), std::string::npos) << lines_[3];
  for (const auto& line : lines_) {
    // The device name is searched for as well, since no field value belongs in the line, secret or
    // not.
    for (const char* secret : {"hello-token-123", "pair-secret-456", "my password", "phone"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(LogForm, TheParsersComplaintGoesToOurLogNotToStandardError) {
  // A Hello whose serial is the single byte FF, which is not valid UTF-8.
  const std::uint8_t bad_serial[] = {0x0A, 0x03, 0x3A, 0x01, 0xFF};
  testing::internal::CaptureStderr();
  auto got = decode(bad_serial);
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got);
  EXPECT_EQ(stderr_text, "");
  // Exactly one line: the complaint is neither lost nor logged twice.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("WARN tarnquill_proto"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[0].find("Hello.serial"), std::string::npos) << lines_[0];
}

TEST(KindName, IsTheMembersMessageName) {
  Envelope e;
  e.mutable_find_phone();
  EXPECT_EQ(kind_name(e), "FindPhone");
  // Selecting another member of the oneof clears the one before, so the same Envelope now reports
  // the new kind.
  e.mutable_notification_snapshot();
  EXPECT_EQ(kind_name(e), "NotificationSnapshot");
  EXPECT_EQ(log_form(e), "NotificationSnapshot");
}

}  // namespace
