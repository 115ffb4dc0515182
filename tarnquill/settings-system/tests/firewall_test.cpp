// The firewall probe against stand-ins of firewall-cmd and systemctl on PATH.
#include "settings/firewall.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using tarnquill::settings::FirewallStatus;
using Kind = FirewallStatus::Kind;

// One row of the table: what the fake tools answer and the status that must come out. The strings
// are pasted into shell scripts, so they must stay free of quotes, and `state` also of printf's
// percent signs.
struct Case {
  const char* name;
  bool firewall_cmd;        // whether firewall-cmd exists at all
  const char* state;        // its answer to --state
  const char* open_port;    // "PORT/tcp" it reports open, or ""
  const char* service;      // its answer to --query-service tarnquill
  bool ufw_active;
  std::uint16_t port;
  FirewallStatus expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FirewallProbe : public ::testing::TestWithParam<Case> {
protected:
  // PATH is replaced rather than extended, so the machine's real firewall tools cannot answer. The
  // scripts still run, since their interpreter is an absolute path and they use only shell
  // builtins.
  void SetUp() override {
    saved_path_ = std::getenv("PATH");
    setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
  }
  void script(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    // The temporary stream closes at the end of this statement; a script still open for writing
    // could fail to start.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }

  test_support::TempDir tmp_{"tq-firewall"};
  // Must stay below tmp_, because members are initialised in declaration order and this one reads
  // it.
  fs::path dir_ = tmp_.path();
  std::string saved_path_;
};

TEST_P(FirewallProbe, ReadsTheActiveFirewall) {
  const Case& c = GetParam();
  if (c.firewall_cmd) {
    // The state is printed with blanks around it, so the match also depends on the output being
    // trimmed.
    script("firewall-cmd", std::string("case \"$1\" in\n") + "  --state) printf ' " + c.state +
                               "\\n'; [ \"" + c.state + "\" = running ];;\n" +
                               "  --query-port) if [ \"$2\" = \"" + c.open_port +
                               "\" ]; then echo yes; else echo no; exit 1; fi;;\n" +
                               "  --query-service) [ \"$2\" = tarnquill ] && echo " + c.service + ";;\n" + "esac\n");
  }
  // Only this exact argument list can report ufw as active; a changed call ends in exit 1 and
  // fails the ufw cases.
  script("systemctl", std::string("[ \"$*\" = \"is-active --quiet ufw\" ] && exit ") + (c.ufw_active ? "0" : "3") +
                          "\nexit 1\n");
  EXPECT_EQ(tarnquill::settings::firewall_status(c.port), c.expected);
}

// FirewalldBlocks opens the neighbouring port 27191 and has ufw active too: the answer must be
// firewalld's Closed, not ufw's Unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirewallProbe,
    ::testing::Values(
        Case{"PortAdded", true, "running", "28000/tcp", "no", false, 28000, {Kind::Open, "firewalld"}},
        Case{"ServiceCoversTheDefaultPort", true, "running", "", "yes", false, 27190, {Kind::Open, "firewalld"}},
        Case{"ServiceDoesNotCoverOtherPorts", true, "running", "", "yes", false, 28000, {Kind::Closed, "firewalld"}},
        Case{"FirewalldBlocks", true, "running", "27191/tcp", "no", true, 27190, {Kind::Closed, "firewalld"}},
        Case{"FirewalldStoppedUfwActive", true, "not running", "", "no", true, 27190, {Kind::Unknown, "ufw"}},
        Case{"NoFirewallCmdUfwActive", false, "", "", "", true, 27190, {Kind::Unknown, "ufw"}},
        Case{"NothingActive", true, "not running", "", "no", false, 27190, {Kind::None, ""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunCommand, AProgramThatCannotStartGivesNothing) {
  EXPECT_FALSE(tarnquill::settings::run_command("/nonexistent/tarnquill-probe", {}));
  // Exit status 3 must clear `success` yet leave the trimmed output readable.
  auto out = tarnquill::settings::run_command("/bin/sh", {"-c", "printf '  yes \\n'; exit 3"});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->output, "yes");
}

}  // namespace
