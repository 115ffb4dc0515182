/*
 * Checks the texts that errors produce and the choice of package names in the hint for a missing
 * GStreamer element. Two tables drive the parameterised tests: one pairs an error value with its
 * two renderings, the other pairs os-release text with the package list expected for it. A last
 * test goes through a real file instead of a string, covering both a readable path and one that no
 * longer exists. The three package constants are shared by the table and that last test, so a
 * change of wording is made once here.
 */
#include "mirror/error.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

struct TextCase {
  const char* name;
  mirror::Error error;
  // The sentence form, such as "video protocol: video packet of 17 bytes" for a Protocol error
  // held inside a Video error.
  std::string display;
  // The structural form, which keeps the nesting: the same value gives "Video(Protocol(video
  // packet of 17 bytes))".
  std::string debug;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextCase; failures then print the case name.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class ErrorText : public testing::TestWithParam<TextCase> {};

TEST_P(ErrorText, DisplayAndDebug) {
  EXPECT_EQ(GetParam().error.display(), GetParam().display);
  EXPECT_EQ(GetParam().error.debug(), GetParam().debug);
}

// The "missing" case builds its expected text from the os-release of the machine running the test,
// so it holds on any distribution. The case names become part of the test names and must stay
// unique, with only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorText,
    testing::Values(
        TextCase{"gst", mirror::Error::Gst{"no element \"x\""}, "GStreamer: no element \"x\"", "Gst(no element \"x\")"},
        TextCase{"missing", mirror::Error::MissingElement{"h264parse"},
                 "GStreamer element `h264parse` not found; install " + mirror::element_packages_at("/etc/os-release"),
                 "MissingElement(h264parse)"},
        TextCase{"pipeline", mirror::Error::pipeline("no appsrc"), "video pipeline: no appsrc", "Pipeline(no appsrc)"},
        TextCase{"video_closed", mirror::Error::Video{streams::video::Error(streams::video::Error::Closed{})}, "video stream closed by the phone",
                 "Video(Closed)"},
        TextCase{"video_protocol", mirror::Error::Video{streams::video::Error(streams::video::Error::Protocol{"video packet of 17 bytes"})},
                 "video protocol: video packet of 17 bytes", "Video(Protocol(video packet of 17 bytes))"},
        TextCase{"dbus", mirror::Error::DBus{"The name is not activatable"}, "D-Bus: The name is not activatable",
                 "DBus(The name is not activatable)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Also the expected answer when the distribution is unknown, the text is empty or the file is
// absent.
constexpr const char* ARCH =
    "gst-plugins-base, gst-plugins-good, gst-plugins-bad and gst-libav (Arch/CachyOS package names)";
constexpr const char* FEDORA =
    "gstreamer1-plugins-base, gstreamer1-plugins-good, gstreamer1-plugins-bad-free and gstreamer1-plugin-libav "
    "(Fedora package names)";
constexpr const char* DEBIAN =
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad and gstreamer1.0-libav "
    "(Debian/Ubuntu package names)";

struct OsReleaseCase {
  const char* name;
  // The text of an os-release file, not a path to one.
  const char* os_release;
  const char* packages;
};

void PrintTo(const OsReleaseCase& c, std::ostream* os) { *os << c.name; }

class ElementPackages : public testing::TestWithParam<OsReleaseCase> {};

TEST_P(ElementPackages, NameTheRunningDistributionsPackages) {
  EXPECT_EQ(mirror::element_packages(GetParam().os_release), GetParam().packages);
}

// The rows cover a match on ID itself, with and without quotes, and a match through ID_LIKE. For
// "rocky" only the last word of "rhel centos fedora" names a known family, so the whole list
// counts, not just its first entry.
INSTANTIATE_TEST_SUITE_P(
    Distributions, ElementPackages,
    testing::Values(
        OsReleaseCase{"arch", "NAME=\"Arch Linux\"\nID=arch\nBUILD_ID=rolling\n", ARCH},
        OsReleaseCase{"manjaro", "NAME=\"Manjaro Linux\"\nID=manjaro\nID_LIKE=arch\n", ARCH},
        OsReleaseCase{"cachyos", "NAME=\"CachyOS Linux\"\nID=cachyos\nID_LIKE=arch\n", ARCH},
        OsReleaseCase{"fedora", "NAME=\"Fedora Linux\"\nVERSION_ID=40\nID=fedora\n", FEDORA},
        OsReleaseCase{"rhel", "NAME=\"Red Hat Enterprise Linux\"\nID=\"rhel\"\nID_LIKE=\"fedora\"\n", FEDORA},
        OsReleaseCase{"rocky", "ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", FEDORA},
        OsReleaseCase{"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", DEBIAN},
        OsReleaseCase{"ubuntu", "NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\n", DEBIAN},
        OsReleaseCase{"linuxmint", "NAME=\"Linux Mint\"\nID=linuxmint\nID_LIKE=ubuntu\n", DEBIAN},
        OsReleaseCase{"single_quotes", "ID='pop'\nID_LIKE='ubuntu debian'\n", DEBIAN},
        // Neither VERSION_ID nor a comment is the ID.
        OsReleaseCase{"other_keys", "# ID=fedora\nVERSION_ID=debian\nID=debian\n", DEBIAN},
        OsReleaseCase{"unknown", "ID=\"opensuse-tumbleweed\"\nID_LIKE=\"opensuse suse\"\n", ARCH},
        OsReleaseCase{"empty", "", ARCH}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ElementPackages, ReadTheGivenFileAndFallBackToArchWithoutOne) {
  const auto dir = std::filesystem::path(testing::TempDir());
  const auto file = dir / "tq-os-release";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read. Ubuntu is a useful content because its answer differs from the
  // fallback, so a file that was not read would show.
  std::ofstream(file) << "ID=ubuntu\nID_LIKE=debian\n";
  EXPECT_EQ(mirror::element_packages_at(file), DEBIAN);
  std::filesystem::remove(file);
  EXPECT_EQ(mirror::element_packages_at(file), ARCH);
}

}  // namespace
