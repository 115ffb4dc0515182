// Drives one session against an adb server for the end-to-end tests. Log lines go to standard
// output as usual; the tool's own events are lines starting with "@".
//
//   ADB_SERVER_SOCKET=tcp:127.0.0.1:PORT TQ_JAR=server.jar [TQ_APK=companion.apk]
//   [TQ_PC_CLIPBOARD=file] [TQ_POLL_MS=500] tq_core_tool session SERIAL
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// One write per line: log lines from other threads share standard output.
void event(const std::string& text) {
  const std::string line = "@" + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A null path, as from an unset variable, and an unreadable file both give nothing. An empty file
// gives an empty vector instead.
std::optional<std::vector<std::uint8_t>> read_file(const char* path) {
  if (!path) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The desktop clipboard as a plain file, so a test can set and read it.
class FileClipboard final : public core::clipboard::PcClipboard {
public:
  explicit FileClipboard(std::filesystem::path path) : path_(std::move(path)) {}
  // A missing file means no clipboard content, while an empty file is an empty text.
  std::optional<std::string> read() override {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  base::Result<void, core::clipboard::IoError> write(const std::string& text) override {
    // The text is written beside the file and renamed over it, so a test that reads at that moment
    // sees the old text or the new one, not a part.
    const auto temp = path_.string() + ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << text;
    }
    std::filesystem::rename(temp, path_);
    return {};
  }

private:
  std::filesystem::path path_;
};

// Stands in when no clipboard file is set: reads find nothing, and writes report success and drop
// the text.
class NoClipboard final : public core::clipboard::PcClipboard {
public:
  std::optional<std::string> read() override { return std::nullopt; }
  base::Result<void, core::clipboard::IoError> write(const std::string&) override { return {}; }
};

// Expects the form tcp:ADDRESS:PORT. The address must be numeric, since make_address does not look
// up host names.
asio::ip::tcp::endpoint adb_endpoint() {
  const char* spec = std::getenv("ADB_SERVER_SOCKET");
  std::string_view s = spec ? spec : "tcp:127.0.0.1:5037";
  s.remove_prefix(4);
  const auto colon = s.rfind(':');
  return {asio::ip::make_address(std::string(s.substr(0, colon))),
          static_cast<std::uint16_t>(std::stoi(std::string(s.substr(colon + 1))))};
}

// One signal set for the whole run: a signal that comes between two waits is kept for the next.
asio::awaitable<void> wait_signal(asio::signal_set& signals) {
  // As a tuple, the error of a cancelled wait is a value that is dropped here, not an exception.
  co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The return value is the exit status: 0 when a session started and was closed, whether it ended
// by itself or by a signal, 1 when the start failed, and 3 when a signal came during the start.
asio::awaitable<int> run_session(std::string serial, core::clipboard::ClipboardHub hub) {
  const adb_client::AdbClient adb(adb_endpoint());
  core::Artifacts artifacts;
  // An unset or unreadable jar becomes empty bytes, while the companion stays absent, so the
  // session can tell that there is none.
  artifacts.server_jar = read_file(std::getenv("TQ_JAR")).value_or(std::vector<std::uint8_t>{});
  artifacts.companion_apk = read_file(std::getenv("TQ_APK"));

  // Registered before the start, so that an interrupt during a slow start reaches this coroutine
  // and does not kill the process.
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  const auto began = std::chrono::steady_clock::now();
  // Both sides run together and the first to finish cancels the other. Index 0 is the start's
  // result, index 1 a signal.
  auto started = co_await (core::session::Session::start(adb, serial, artifacts, hub) || wait_signal(signals));
  if (started.index() == 1) {
    event("interrupted");
    co_return 3;
  }
  auto result = std::get<0>(std::move(started));
  if (!result) {
    event(fmt::format("error {}", result.error().display()));
    co_return 1;
  }
  // Refers into result, which must therefore stay alive until the close below moves the session
  // out.
  auto& s = *result;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  event(fmt::format("started serial={} control={} video={} audio={} camera={} mic={} server_task={} ms={} model={}",
                    s.serial(), s.control_port(), s.video_port(), s.audio_port(), s.camera_port(), s.mic_port(),
                    s.has_server_task() ? 1 : 0, ms.count(), s.model()));
  // Both outcomes go on to the same close, so a signal also ends the session in order.
  auto ended = co_await (s.wait_end() || wait_signal(signals));
  if (ended.index() == 0) event(fmt::format("ended {}", std::get<0>(ended)));
  else event("interrupted");
  co_await core::session::Session::close(std::move(s));
  // Printed after the close has been awaited, so a test can take this line as the end of the
  // teardown.
  event("closed");
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong call ends with 2, which is different from the statuses of run_session().
  if (argc != 3 || std::string_view(argv[1]) != "session") {
    std::fprintf(stderr, "usage: tq_core_tool session SERIAL\n");
    return 2;
  }
  base::log::init_from_env();
  base::Runtime runtime;
  std::shared_ptr<core::clipboard::PcClipboard> pc = std::make_shared<NoClipboard>();
  if (const char* file = std::getenv("TQ_PC_CLIPBOARD")) pc = std::make_shared<FileClipboard>(file);
  const char* poll = std::getenv("TQ_POLL_MS");
  // The poll interval is 500 ms unless set; atoi turns text without leading digits into 0.
  auto hub = core::clipboard::start(std::chrono::milliseconds(poll ? std::atoi(poll) : 500), pc, runtime);
  const int status = runtime.block_on(run_session(argv[2], std::move(hub)));
  // The runtime is stopped after the session coroutine has returned, as that coroutine runs on it.
  runtime.shutdown();
  return status;
}
