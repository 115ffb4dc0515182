// Our own leaks in code that GLib calls back are reported although the sanitizer builds
// suppress the libraries' leaks.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#ifndef TQ_LEAK_PROBE
#error "TQ_LEAK_PROBE names the probe program"
#endif

namespace {

// A status of -1 means the probe never started; err then holds the reason from GLib.
struct Probe {
  int status = -1;
  std::string err;
};

Probe run_probe(const std::string& where) {
  gchar* argv[] = {const_cast<gchar*>(TQ_LEAK_PROBE), const_cast<gchar*>(where.c_str()), nullptr};
  // GLib's setter takes over the array and may move it, so the result must replace the old
  // pointer. It is a copy: the environment of the test itself is unchanged. Leak detection is
  // switched on, and inherited LSAN_OPTIONS are removed so they cannot alter the outcome.
  gchar** envp = g_environ_setenv(g_get_environ(), "ASAN_OPTIONS", "detect_leaks=1", TRUE);
  envp = g_environ_unsetenv(envp, "LSAN_OPTIONS");
  Probe p;
  gchar* err = nullptr;
  gint wait_status = 0;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, argv, envp, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &err,
                                &wait_status, &error);
  g_strfreev(envp);
  if (!ran) {
    p.err = error->message;
    g_error_free(error);
    return p;
  }
  // Death by a signal is given as a shell does it, so signal 6 becomes 134 and is not taken for a
  // normal exit of 0.
  p.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  p.err = err ? err : "";
  g_free(err);
  return p;
}

struct LeakCase {
  const char* where;
  const char* frame;  // the function of ours the report must name; null: no leak at all
};

void PrintTo(const LeakCase& c, std::ostream* os) { *os << c.where; }

class LeakReport : public testing::TestWithParam<LeakCase> {};

TEST_P(LeakReport, OursIsReportedTheLibrariesAreNot) {
  const auto& c = GetParam();
  const auto p = run_probe(c.where);
  // The run without a leak of ours must end quietly, which shows that the suppressions cover what
  // the libraries leave behind.
  if (!c.frame) {
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err.find("LeakSanitizer"), std::string::npos) << p.err;
    return;
  }
  EXPECT_NE(p.status, 0) << p.err;
  // "leaked on purpose" has 17 characters, and the closing zero makes 18 bytes.
  const auto report = p.err.find("Direct leak of 18 byte(s) in 1 object(s)");
  ASSERT_NE(report, std::string::npos) << p.err;
  // The search starts at that report, so a name printed earlier in the output does not count.
  EXPECT_NE(p.err.find(c.frame, report), std::string::npos) << p.err;
}

INSTANTIATE_TEST_SUITE_P(Callbacks, LeakReport,
                         testing::Values(LeakCase{"activate", "leak_on_activate"},
                                         LeakCase{"class-init", "leaky_thing_class_init"}, LeakCase{"none", nullptr}),
                         [](const auto& info) {
                           std::string name = info.param.where;
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so class-init becomes class_init.
                           for (auto& ch : name) ch = ch == '-' ? '_' : ch;
                           return name;
                         });

}  // namespace
