#include "mirror/error.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace {

struct TextCase {
  const char* name;
  mirror::Error error;
  std::string display;
  std::string debug;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class ErrorText : public testing::TestWithParam<TextCase> {};

TEST_P(ErrorText, DisplayAndDebug) {
  EXPECT_EQ(GetParam().error.display(), GetParam().display);
  EXPECT_EQ(GetParam().error.debug(), GetParam().debug);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrorText,
    testing::Values(
        TextCase{"gst", mirror::Error::Gst{"no element \"x\""}, "GStreamer: no element \"x\"", "Gst(no element \"x\")"},
        TextCase{"missing", mirror::Error::MissingElement{"h264parse"},
                 "GStreamer element `h264parse` not found; install gstreamer1.0-plugins-base, "
                 "gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad and gstreamer1.0-libav (Debian package names)",
                 "MissingElement(h264parse)"},
        TextCase{"pipeline", mirror::Error::pipeline("no appsrc"), "video pipeline: no appsrc", "Pipeline(no appsrc)"},
        TextCase{"video_closed", mirror::Error::Video{streams::video::Error(streams::video::Error::Closed{})}, "video stream closed by the phone",
                 "Video(Closed)"},
        TextCase{"video_protocol", mirror::Error::Video{streams::video::Error(streams::video::Error::Protocol{"video packet of 17 bytes"})},
                 "video protocol: video packet of 17 bytes", "Video(Protocol(video packet of 17 bytes))"},
        TextCase{"dbus", mirror::Error::DBus{"The name is not activatable"}, "D-Bus: The name is not activatable",
                 "DBus(The name is not activatable)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
