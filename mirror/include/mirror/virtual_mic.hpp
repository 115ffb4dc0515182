#pragma once
// The phone's microphone as a source of the sound server: a null sink plus a source remapped
// from its monitor, loaded with `pactl`, and a pipeline that plays the phone's PCM into the sink.
#include "base/channel.hpp"
#include "mirror/error.hpp"
#include "mirror/pcm_source.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mirror::webcam {

// Each pactl run ends within this time; it runs on the GTK thread.
inline constexpr std::chrono::milliseconds kPactlLimit{5000};

struct PactlOutcome {
  int status = -1;  // the exit status; -1 when it ended by a signal
  std::string out;
  std::string err;
};

// Runs `pactl` from PATH with `args`, each one argument (no shell), and waits at most `limit`
// before killing it. Errors: `Pipeline` "pactl: {}" with the system error, or the time-out.
mirror::Result<PactlOutcome> run_pactl(const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit = kPactlLimit);

// "load-module", `module` and `args`; the new module's id (trimmed output) is appended to
// `ids`. A failing run is `Pipeline` "pactl: {}" with its trimmed standard error.
mirror::Result<void> pactl_load_module(std::string_view module, const std::vector<std::string>& args,
                                       std::vector<std::string>& ids, std::chrono::milliseconds limit = kPactlLimit);

// The id of the next line of a "list short modules" output at the front of `listing` that names
// our sink or source, skipping the lines before it; `listing` moves past that line.
std::optional<std::string> next_stale_module(std::string_view& listing);

// Every such id, in output order, except those in `spared` (modules of this process's
// running bridges).
std::vector<std::string> stale_modules(std::string_view listing, const std::set<std::string>& spared = {});

// The names one bridge loads: the first bridge of the process takes "tarnquill_mic_sink" and
// "tarnquill_mic", further ones the same with "_2", "_3", ...
struct MicNames {
  std::string sink;
  std::string source;
};
MicNames mic_names(unsigned slot);

class VirtualMic {
public:
  // Loads the modules and plays the microphone pipeline into the sink; nothing when the
  // microphone cannot be had (logged at WARN, modules loaded so far unloaded again).
  static std::optional<VirtualMic> setup(std::chrono::milliseconds pactl_limit = kPactlLimit);

  VirtualMic(VirtualMic&&) noexcept;
  VirtualMic& operator=(VirtualMic&&) noexcept;
  // Stops the pipeline, then unloads the modules, the last loaded first.
  ~VirtualMic();

  const MicNames& names() const;
  const std::vector<std::string>& module_ids() const;
  // The microphone source for `mic_task`, with a new reference.
  mirror::gst::Ptr<GstElement> source() const;
  // Set when the microphone pipeline failed.
  base::Signal failed() const;

private:
  struct Impl;
  explicit VirtualMic(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects to the phone's microphone socket at `port` and pushes every chunk into `source`
// until the stream ends, a push is refused or `failed` is set.
boost::asio::awaitable<void> mic_task(mirror::gst::Ptr<GstElement> source, std::uint16_t port, base::Signal failed);

}  // namespace mirror::webcam
