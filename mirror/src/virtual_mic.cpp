/*
 * Creates a microphone that other programs can record from, and plays a phone's sound into it. Two
 * PulseAudio modules are loaded through pactl: a null sink, and a source remapped from that sink's
 * monitor; a GStreamer pipeline then plays into the sink. A slot number gives each bridge of the
 * process its own names and records its module ids, so that the sweep for leftovers spares the
 * ones in use. Releasing the bridge undoes this in reverse: pipeline, modules, slot.
 */
#include "mirror/virtual_mic.hpp"
#include "mirror/run_limited.hpp"

#include "base/log.hpp"
#include "config/i18n.hpp"


#include <fmt/format.h>

#include <map>
#include <mutex>
#include <system_error>


namespace mirror::webcam {

namespace {

auto& log = base::log::target("mirror::webcam");

constexpr const char* kLaunch =
    "appsrc name=src is-live=true do-timestamp=true format=time ! audioconvert ! audioresample ! pulsesink name=sink";

mirror::Error pactl_error(std::string_view text) { return mirror::Error::pipeline("pactl: " + std::string(text)); }

std::string trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  // Text of nothing but whitespace gives an empty string; without this check the npos start would
  // make substr throw.
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(begin, end - begin + 1));
}

// Invalid UTF-8 becomes U+FFFD.
std::string valid_utf8(const std::string& bytes) {
  gchar* fixed = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// Bridges of this process: slot → the module ids they own. The first bridge keeps the plain names.
std::mutex slots_mutex;
std::map<unsigned, std::vector<std::string>> slots;

unsigned take_slot() {
  std::lock_guard lock(slots_mutex);
  unsigned slot = 0;
  while (slots.contains(slot)) ++slot;
  // Indexing inserts an empty entry, which reserves the slot before any module exists. With slots
  // 0 and 2 taken, the next bridge gets 1.
  slots[slot];
  return slot;
}

void record_modules(unsigned slot, const std::vector<std::string>& ids) {
  std::lock_guard lock(slots_mutex);
  slots[slot] = ids;
}

void free_slot(unsigned slot) {
  std::lock_guard lock(slots_mutex);
  slots.erase(slot);
}

// Returns a copy, so the caller can run pactl without holding the lock.
std::set<std::string> owned_modules() {
  std::lock_guard lock(slots_mutex);
  std::set<std::string> out;
  for (const auto& [slot, ids] : slots) out.insert(ids.begin(), ids.end());
  return out;
}

void unload_all(const std::vector<std::string>& ids, std::chrono::milliseconds limit) {
  // Last loaded goes first, because the remapped source depends on the sink loaded before it.
  // Failures are ignored: a release has no one to report them to.
  for (auto id = ids.rbegin(); id != ids.rend(); ++id) (void)run_pactl({"unload-module", *id}, limit);
}

// PulseAudio reads a module argument's value as quoted only when the quote opens the value, so
// `key=device.description="a b"` splits at the space; the value is wrapped in single quotes.
std::string module_argument(std::string_view text) {
  const auto equals = text.find('=');
  // Only the first '=' splits, so source_properties=device.description="a b" becomes
  // source_properties='device.description="a b"'. With no '=' at all, npos + 1 wraps to 0 and the
  // whole text is quoted.
  return std::string(text.substr(0, equals + 1)) + "'" + std::string(text.substr(equals + 1)) + "'";
}

std::string quoted_description(std::string_view description) {
  return module_argument("source_properties=device.description=\"" + std::string(description) + "\"");
}

}  // namespace

// An error here means that pactl did not start or was killed at the limit. A non-zero exit still
// comes back as an outcome, so callers that care have to check the status themselves.
mirror::Result<PactlOutcome> run_pactl(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = mirror::run_limited(argv, limit);
  if (!ran.started) return base::unexpected(pactl_error(ran.start_error));
  if (ran.killed) return base::unexpected(pactl_error(fmt::format("no answer within {} ms", limit.count())));
  return PactlOutcome{ran.status, std::move(ran.out), std::move(ran.err)};
}

mirror::Result<void> pactl_load_module(std::string_view module, const std::vector<std::string>& args,
                                       std::vector<std::string>& ids, std::chrono::milliseconds limit) {
  std::vector<std::string> argv{"load-module", std::string(module)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = run_pactl(argv, limit);
  if (!ran) return base::unexpected(ran.error());
  if (ran->status != 0) return base::unexpected(pactl_error(trimmed(valid_utf8(ran->err))));
  // On success pactl prints the new module's index, so an output of "27\n" is stored as "27". The
  // id is appended only here, which leaves ids untouched after a failure.
  ids.push_back(trimmed(valid_utf8(ran->out)));
  return {};
}

// Consumes the listing up to and including the line it returns, so repeated calls walk through all
// matches. A line "27, tab, module-null-sink, tab, sink_name=tarnquill_mic_sink_2" yields "27".
std::optional<std::string> next_stale_module(std::string_view& listing) {
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A substring match, so the numbered names of later slots are found too. Any change to the
    // names in mic_names() has to keep these prefixes.
    if (line.find("sink_name=tarnquill_mic_sink") != std::string_view::npos ||
        line.find("source_name=tarnquill_mic") != std::string_view::npos) {
      return std::string(line.substr(0, line.find('\t')));
    }
  }
  return std::nullopt;
}

std::vector<std::string> stale_modules(std::string_view listing, const std::set<std::string>& spared) {
  std::vector<std::string> out;
  while (auto id = next_stale_module(listing)) {
    if (!spared.contains(*id)) out.push_back(std::move(*id));
  }
  return out;
}

MicNames mic_names(unsigned slot) {
  if (slot == 0) return {"tarnquill_mic_sink", "tarnquill_mic"};
  // Slot 1 gives tarnquill_mic_sink_2 and tarnquill_mic_2.
  return {fmt::format("tarnquill_mic_sink_{}", slot + 1), fmt::format("tarnquill_mic_{}", slot + 1)};
}

struct VirtualMic::Impl {
  unsigned slot = 0;
  MicNames names;
  std::vector<std::string> ids;
  std::chrono::milliseconds limit{kPactlLimit};
  mirror::pcm::Pipeline pipeline;
  std::unique_ptr<mirror::pcm::ErrorWatch> watch;

  ~Impl() {
    // The watch is silenced before the pipeline is stopped on purpose, and the modules go after
    // the stream that plays into them. The slot is freed last, so no new bridge can take these
    // names while the modules are still being unloaded.
    if (watch) watch->silence();
    if (pipeline.pipeline && !mirror::stop_pipeline(pipeline.pipeline.get())) {
      TQ_WARN(log, "webcam microphone: the sound pipeline did not stop; left behind");
      mirror::pcm::mark_sound_stuck();
    }
    unload_all(ids, limit);
    free_slot(slot);
  }

  // Each step adds to ids or the pipeline, and a failure returns at once without cleaning up: the
  // destructor releases whatever was reached.
  mirror::Result<void> load() {
    const std::string sink_description =
        module_argument(config::i18n::tr("sink_properties=device.description=\"TarnQuill (служебный)\""));
    if (auto loaded = pactl_load_module("module-null-sink", {"sink_name=" + names.sink, sink_description}, ids, limit);
        !loaded) {
      return loaded;
    }
    // Recorded as soon as the sink is loaded, so another bridge's sweep spares it while the second
    // module loads.
    record_modules(slot, ids);
    auto loaded = pactl_load_module("module-remap-source",
                                    {"master=" + names.sink + ".monitor", "source_name=" + names.source,
                                     quoted_description(config::i18n::tr("TarnQuill: микрофон телефона"))},
                                    ids, limit);
    record_modules(slot, ids);
    if (!loaded) return loaded;

    auto parsed = mirror::pcm::parse(kLaunch);
    if (!parsed) return base::unexpected(parsed.error());
    pipeline = std::move(*parsed);
    // The sink's stream can start late (a loaded sound server) as the phone's sound does.
    mirror::pcm::keep_current(pipeline);
    if (mirror::gst::Ptr<GstElement> sink{gst_bin_get_by_name(GST_BIN(pipeline.pipeline.get()), "sink")}) {
      // Directs the sound into the null sink instead of the default output, where the user would
      // hear it.
      g_object_set(sink.get(), "device", names.sink.c_str(), nullptr);
    }
    watch = std::make_unique<mirror::pcm::ErrorWatch>(pipeline.pipeline.get(), log, "webcam microphone: ");
    if (!mirror::pcm::play(pipeline.pipeline.get())) {
      watch->silence();
      return base::unexpected(mirror::Error::pipeline("pulsesink: Element failed to change its state"));
    }
    return {};
  }
};

VirtualMic::VirtualMic(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VirtualMic::VirtualMic(VirtualMic&&) noexcept = default;
VirtualMic& VirtualMic::operator=(VirtualMic&&) noexcept = default;
VirtualMic::~VirtualMic() = default;

const MicNames& VirtualMic::names() const { return impl_->names; }
const std::vector<std::string>& VirtualMic::module_ids() const { return impl_->ids; }

// Hands out a reference of its own, so the element outlives this object if the holder keeps it.
mirror::gst::Ptr<GstElement> VirtualMic::source() const {
  return mirror::gst::Ptr<GstElement>(GST_ELEMENT(gst_object_ref(impl_->pipeline.source.get())));
}

// The watch is created in load(), and setup() returns a VirtualMic only after load() succeeded.
base::Signal VirtualMic::failed() const { return impl_->watch->failed(); }

// Blocks the caller while pactl runs, with the limit applied to each call separately. Every
// failure is logged and becomes nullopt, so the camera can go on without sound.
std::optional<VirtualMic> VirtualMic::setup(std::chrono::milliseconds pactl_limit) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  if (mirror::gst::Ptr<GstElementFactory> factory{gst_element_factory_find("pulsesink")}; !factory) {
    TQ_WARN(log, "webcam: no GStreamer pulsesink (gst-plugins-good) — camera without the microphone");
    return std::nullopt;
  }
  // The destructor marks the sound as stuck when a pipeline would not stop; no further microphone
  // is tried after that.
  if (mirror::pcm::sound_stuck()) {
    TQ_WARN(log, std::string("webcam microphone: ") + mirror::pcm::kSoundStuck);
    return std::nullopt;
  }
  auto impl = std::make_unique<Impl>();
  impl->limit = pactl_limit;
  impl->slot = take_slot();
  impl->names = mic_names(impl->slot);

  // Leftovers may carry the very names about to be loaded, so they go first. If the listing fails,
  // the sweep is skipped and setup goes on.
  if (auto listed = run_pactl({"list", "short", "modules"}, pactl_limit)) {
    for (const auto& id : stale_modules(valid_utf8(listed->out), owned_modules())) {
      (void)run_pactl({"unload-module", id}, pactl_limit);
    }
  }
  if (auto loaded = impl->load(); !loaded) {
    // The release unloads what was loaded, the last first.
    impl.reset();
    TQ_WARN(log, "webcam microphone: " + loaded.error().display());
    return std::nullopt;
  }
  TQ_INFO(log, fmt::format("webcam: virtual microphone «{}»", config::i18n::tr("TarnQuill: микрофон телефона")));
  return VirtualMic(std::move(impl));
}

// Returns no result: a lost sound stream is only logged, so it cannot end the camera by itself.
boost::asio::awaitable<void> mic_task(mirror::gst::Ptr<GstElement> source, std::uint16_t port, base::Signal failed) {
  auto stream = co_await streams::audio::connect(port);
  if (!stream) {
    TQ_WARN(log, "webcam microphone: " + stream.error().display());
    co_return;
  }
  if (auto ended = co_await mirror::pcm::pump(*stream, source.get(), std::move(failed))) {
    TQ_INFO(log, "webcam microphone stopped: " + ended->display());
  }
}

}  // namespace mirror::webcam
