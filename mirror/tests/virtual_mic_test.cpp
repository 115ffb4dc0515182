// The phone microphone as a source of a private PulseAudio server: the pactl runs, the sweep of
// modules left over, the failures that leave the camera without a microphone, and two phones.
#include "mirror/virtual_mic.hpp"

#include "base/runtime.hpp"
#include "base/task.hpp"
#include "config/i18n.hpp"
#include "pulse_peers.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mirror::webcam::VirtualMic;
using mirror_test::pactl;
using mirror_test::PulseServer;

// Tries up to 200 times by default with 50 ms between, ten seconds of sleep, and once more after
// the last pause so that a change during it still counts.
bool eventually(const std::function<bool()>& done, int tries = 200) {
  for (int i = 0; i < tries; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A plain substring search. Callers end a name with a tab to match it whole: "tarnquill_mic\t" is
// not found in a line for "tarnquill_mic_2".
bool lists(const std::vector<std::string>& args, const std::string& text) {
  return pactl(args).out.find(text) != std::string::npos;
}

TEST(StaleModules, LinesOfOurSinkOrSourceInOutputOrder) {
  // Module 9 has another sink name and is skipped. The names match by prefix, so
  // "tarnquill_microphone_of_another" counts too, and a line without a tab is returned whole as
  // its own id. A carriage return and a last line without a newline are also covered.
  const std::string listing =
      "0\tmodule-native-protocol-unix\tsocket=/run/native\t\n"
      "7\tmodule-null-sink\tsink_name=tarnquill_mic_sink sink_properties=device.description=\"x\"\t\r\n"
      "8\tmodule-remap-source\tmaster=tarnquill_mic_sink.monitor source_name=tarnquill_mic_2\t\n"
      "9\tmodule-null-sink\tsink_name=out\t\n"
      "12 source_name=tarnquill_microphone_of_another\n"
      "13\tmodule-remap-source\tsource_name=tarnquill_mic";
  EXPECT_EQ(mirror::webcam::stale_modules(listing), (std::vector<std::string>{"7", "8", "12 source_name=tarnquill_microphone_of_another", "13"}));
  // The second argument lists ids to leave out, which is how modules of running bridges escape the
  // sweep.
  EXPECT_EQ(mirror::webcam::stale_modules(listing, {"8", "13"}),
            (std::vector<std::string>{"7", "12 source_name=tarnquill_microphone_of_another"}));
  EXPECT_TRUE(mirror::webcam::stale_modules("").empty());

  // Slot 0 has no number; a later slot gets its index plus one, so slot 4 becomes "_5".
  const std::vector<std::pair<unsigned, mirror::webcam::MicNames>> names{
      {0, {"tarnquill_mic_sink", "tarnquill_mic"}},
      {1, {"tarnquill_mic_sink_2", "tarnquill_mic_2"}},
      {4, {"tarnquill_mic_sink_5", "tarnquill_mic_5"}},
  };
  for (const auto& [slot, want] : names) {
    EXPECT_EQ(mirror::webcam::mic_names(slot).sink, want.sink);
    EXPECT_EQ(mirror::webcam::mic_names(slot).source, want.source);
  }
}

// A pactl on PATH that writes each run's arguments to a log (one a line, runs ended by "--"),
// then runs `body` (by default the real pactl).
class PactlStub {
public:
  // The arguments are logged before the body runs, so refused and hanging runs are recorded as
  // well. The default body replaces the shell with the real pactl, which keeps its output and exit
  // status.
  explicit PactlStub(const std::string& body = "exec /usr/bin/pactl \"$@\"") {
    log_ = dir_ + "/argv";
    const std::string script = dir_ + "/pactl";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << log_ << "\necho -- >> " << log_ << "\n"
                          << body << "\n";
    chmod(script.c_str(), 0755);
    old_path_ = std::getenv("PATH");
    // The stub's directory goes in front, so a search for "pactl" finds it first. A second stub
    // goes in front of the first, and both restore PATH correctly when destroyed in reverse order.
    setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  ~PactlStub() {
    setenv("PATH", old_path_.c_str(), 1);
  }
  std::vector<std::vector<std::string>> runs() const {
    std::ifstream in(log_);
    // Starts with one open run, and each "--" closes it and opens another, so the last is empty
    // and is dropped below. A log of "info" and "--" gives {{"info"}}; no log file at all gives no
    // runs.
    std::vector<std::vector<std::string>> out(1);
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    return out;
  }

private:
  test_support::TempDir tmp_{"tq-pactl"};
  std::string dir_ = tmp_.path();
  std::string log_;
  std::string old_path_;
};

using Argv = std::vector<std::string>;

// Each test gets its own sound server and log capture. The language is process-wide, so it is set
// to Russian before and after each test, and a test that switches to English does not affect the
// next.
class VirtualMicTest : public ::testing::Test {
protected:
  void SetUp() override { config::i18n::set_language("ru", std::nullopt); }
  void TearDown() override { config::i18n::set_language("ru", std::nullopt); }
  test_support::LogCapture logs{"info"};
  PulseServer pulse;
};

TEST_F(VirtualMicTest, ThePhonesMicrophoneBecomesASource) {
  mirror_test::EmulatorPhone phone("MIC1", {"--pcm-split"});
  base::Runtime rt{2};
  PactlStub stub;
  std::vector<std::string> ids;
  {
    auto mic = VirtualMic::setup();
    ASSERT_TRUE(mic);
    // The ids are copied out because they are compared after mic has been destroyed.
    ids = mic->module_ids();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_TRUE(lists({"list", "short", "sources"}, "tarnquill_mic\t"));
    EXPECT_EQ(logs.matching("webcam: virtual microphone «TarnQuill: микрофон телефона»").size(), 1u);

    // Recording begins before the microphone task, so the file may open with silence; tone_second
    // skips it by waiting for the first loud sample.
    mirror_test::Recorder recorder("tarnquill_mic");
    auto task = base::Task<void>::spawn(rt.executor(),
                                        mirror::webcam::mic_task(mic->source(), phone.forward("tarnquill-mic"), mic->failed()));
    const auto tone = mirror_test::check_tone(recorder.tone_second());
    // A second of a 1 kHz tone has about 1000 upward crossings. At 48 frames a cycle only a few
    // samples near zero are quiet, so a run of more than 10 means missing sound.
    EXPECT_NEAR(tone.crossings, 1000, 10);
    EXPECT_LE(tone.longest_gap, 10) << "a gap in the tone";
  }
  // The inner scope has ended, so the bridge must have unloaded its modules already. This listing
  // uses the absolute path of pactl and does not show up in stub.runs().
  EXPECT_FALSE(lists({"list", "short", "modules"}, "tarnquill"));
  // Loading goes sink first, because the remapped source names that sink's monitor as its master.
  // Unloading goes the other way round: ids[1] is the source, ids[0] the sink.
  EXPECT_EQ(stub.runs(), (std::vector<Argv>{
                             {"list", "short", "modules"},
                             {"load-module", "module-null-sink", "sink_name=tarnquill_mic_sink",
                              "sink_properties='device.description=\"TarnQuill (служебный)\"'"},
                             {"load-module", "module-remap-source", "master=tarnquill_mic_sink.monitor",
                              "source_name=tarnquill_mic",
                              "source_properties='device.description=\"TarnQuill: микрофон телефона\"'"},
                             {"unload-module", ids[1]},
                             {"unload-module", ids[0]},
                         }));
}

TEST_F(VirtualMicTest, EnglishDescriptionsAndAMicrophoneThatIsNotServed) {
  // Switched before setup, which is when the descriptions are written into the pactl arguments.
  config::i18n::set_language("en", std::nullopt);
  PactlStub stub;
  base::Runtime rt{2};
  auto mic = VirtualMic::setup();
  ASSERT_TRUE(mic);
  const auto runs = stub.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1][3], "sink_properties='device.description=\"TarnQuill (internal)\"'");
  EXPECT_EQ(runs[2][4], "source_properties='device.description=\"TarnQuill: phone microphone\"'");
  EXPECT_EQ(logs.matching("webcam: virtual microphone «TarnQuill: phone microphone»").size(), 1u);

  // Nothing listens on the free port, so the connection is refused and the task must end by itself
  // with one log line.
  auto task = base::Task<void>::spawn(rt.executor(),
                                      mirror::webcam::mic_task(mic->source(), test_support::free_port(), mic->failed()));
  EXPECT_TRUE(eventually([&] { return task.finished(); }));
  EXPECT_EQ(logs.matching("webcam microphone: audio: Connection refused").size(), 1u);
}

TEST_F(VirtualMicTest, SweepsModulesLeftByHandButNotThoseOfRunningBridges) {
  // Leftovers of slots 0 and 1 are loaded by hand, plus a foreign sink. A sweep limited to the
  // names of the new bridge would miss the second leftover.
  ASSERT_EQ(pactl({"load-module", "module-null-sink", "sink_name=tarnquill_mic_sink"}).status, 0);
  const auto left = pactl({"load-module", "module-null-sink", "sink_name=tarnquill_mic_sink_2"}).out;
  ASSERT_EQ(pactl({"load-module", "module-null-sink", "sink_name=other"}).status, 0);

  auto first = VirtualMic::setup();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->names().source, "tarnquill_mic");
  EXPECT_TRUE(lists({"list", "short", "sinks"}, "other\t"));
  // One of each of ours is left: the first bridge's.
  EXPECT_EQ(mirror::webcam::stale_modules(pactl({"list", "short", "modules"}).out), first->module_ids());

  // Its setup sweeps too, yet must spare the first bridge, which is still running, and take the
  // next slot.
  auto second = VirtualMic::setup();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->names().sink, "tarnquill_mic_sink_2");
  EXPECT_EQ(second->names().source, "tarnquill_mic_2");
  const auto sources = pactl({"list", "short", "sources"}).out;
  EXPECT_NE(sources.find("tarnquill_mic\t"), std::string::npos);
  EXPECT_NE(sources.find("tarnquill_mic_2\t"), std::string::npos);

  // Destroying the first bridge removes its source only; the second one's stays loaded.
  first.reset();
  EXPECT_FALSE(lists({"list", "short", "sources"}, "tarnquill_mic\t"));
  EXPECT_TRUE(lists({"list", "short", "sources"}, "tarnquill_mic_2\t"));
  // The first bridge's names are free again for the next one.
  auto third = VirtualMic::setup();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->names().source, "tarnquill_mic");
  EXPECT_TRUE(logs.matching("WARN").empty());
}

TEST_F(VirtualMicTest, FailuresLeaveNoModules) {
  struct Case {
    const char* name;
    std::string stub;  // empty: no pactl on PATH at all
    const char* warning;
  };
  // The first stub refuses only the remap step, so the null sink is already loaded and has to be
  // unloaded again. The second case fails at the very first run, before anything is loaded.
  const std::vector<Case> cases{
      {"remap refused",
       "case \"$2\" in module-remap-source) echo ' Failure: Module initialization failed ' >&2; exit 1;; esac\n"
       "exec /usr/bin/pactl \"$@\"",
       "webcam microphone: video pipeline: pactl: Failure: Module initialization failed"},
      {"no pactl", "", "webcam microphone: video pipeline: pactl: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture of its own for each case, so that the count of one warning does not include the
    // case before.
    test_support::LogCapture case_logs("info");
    std::optional<PactlStub> stub;
    std::string path = std::getenv("PATH");
    if (c.stub.empty()) {
      // Hides pactl from the code under test. The listing at the end of the loop still works
      // because it uses an absolute path.
      setenv("PATH", "/nonexistent", 1);
    } else {
      stub.emplace(c.stub);
    }
    EXPECT_FALSE(VirtualMic::setup());
    // PATH is put back before the checks and before the next case reads it as the value to save.
    setenv("PATH", path.c_str(), 1);
    stub.reset();
    EXPECT_EQ(case_logs.matching("WARN").size(), 1u);
    EXPECT_EQ(case_logs.matching(c.warning).size(), 1u);
    EXPECT_FALSE(lists({"list", "short", "modules"}, "tarnquill"));
  }
}

TEST_F(VirtualMicTest, NoPulseSinkMeansNoMicrophoneAndNoPactl) {
  gst_init(nullptr, nullptr);
  GstRegistry* registry = gst_registry_get();
  GstPluginFeature* feature = gst_registry_lookup_feature(registry, "pulsesink");
  ASSERT_NE(feature, nullptr);
  // The lookup returned a reference of its own, so the feature outlives its removal and can be
  // added again. The registry is shared by the whole process, and other tests need pulsesink.
  gst_registry_remove_feature(registry, feature);
  PactlStub stub;
  EXPECT_FALSE(VirtualMic::setup());
  gst_registry_add_feature(registry, feature);
  // The element is checked for before pactl is run, so no module was loaded that would need
  // cleaning up.
  EXPECT_TRUE(stub.runs().empty());
  EXPECT_EQ(logs.matching("webcam: no GStreamer pulsesink (gst-plugins-good) — camera without the microphone").size(), 1u);
}

TEST_F(VirtualMicTest, AHangingPactlIsKilledAtItsLimit) {
  // The shell is replaced by sleep, so the process being waited for is the one that hangs, far
  // longer than the 200 ms limit.
  PactlStub stub("exec sleep 30");
  auto ran = mirror::webcam::run_pactl({"info"}, 200ms);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().display(), "video pipeline: pactl: no answer within 200 ms");
  std::vector<std::string> ids;
  // Goes in front of the hanging stub on PATH. Its answer has spaces around the number, and the id
  // is stored trimmed, as "42".
  PactlStub answer("echo ' 42 '");
  ASSERT_TRUE(mirror::webcam::pactl_load_module("module-x", {"a=1"}, ids));
  EXPECT_EQ(ids, (std::vector<std::string>{"42"}));
}

TEST_F(VirtualMicTest, ADeadSoundServerEndsTheMicrophoneTaskWithOneWarning) {
  mirror_test::EmulatorPhone phone("MIC2");
  base::Runtime rt{2};
  auto mic = VirtualMic::setup();
  ASSERT_TRUE(mic);
  auto task = base::Task<void>::spawn(rt.executor(),
                                      mirror::webcam::mic_task(mic->source(), phone.forward("tarnquill-mic"), mic->failed()));
  // Gives the task time to connect and start playing, so the server dies under a running
  // microphone.
  std::this_thread::sleep_for(300ms);
  // Child forgets the process id after this, so the fixture's own teardown of the server finds
  // nothing left to kill.
  pulse.process().kill_and_wait();
  EXPECT_TRUE(eventually([&] { return task.finished(); }));
  const auto warnings = logs.matching("WARN");
  // Several parts may notice the dead server, but the user is to see a single warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("webcam microphone: video pipeline: "), std::string::npos) << warnings[0];
}

}  // namespace
