/*
 * Shows a phone's camera as a local video device. start() claims the device, builds the pipeline
 * and spawns camera_task, which reads H.264 packets from a loopback TCP port and pushes them into
 * the pipeline's source. Pipeline errors arise on GStreamer's threads and reach the task through a
 * channel that it waits on alongside the network. Webcam::State owns the device claim, the
 * pipeline, the microphone and the task, and its shut_down() is the one place that takes them
 * apart.
 */
#include "mirror/webcam.hpp"

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/i18n.hpp"
#include "mirror/key_frame_gate.hpp"
#include "mirror/launch.hpp"
#include "mirror/virtual_mic.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

// Lets camera_task log the facing as a value. Inheriting the string_view formatter also brings its
// parsing of width and alignment.
template <>
struct fmt::formatter<mirror::webcam::Facing> : fmt::formatter<std::string_view> {
  auto format(mirror::webcam::Facing facing, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(facing == mirror::webcam::Facing::Front ? "Front" : "Back", ctx);
  }
};

namespace mirror::webcam {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

auto& log = base::log::target("mirror::webcam");

constexpr const char* kSourceCaps = "video/x-h264,stream-format=byte-stream";
constexpr std::uint64_t kMinQueuedBytes = 64 * 1024;

// Most significant byte first: 0x01020304 is written as 01 02 03 04. The caller provides room for
// four bytes.
void put_be32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

// Loopback devices held by running bridges of this process, with the phone holding each.
struct Claims {
  std::mutex mutex;
  std::map<std::string, std::string> holders;
};

Claims& claims() {
  // Built on first use, which C++ makes thread-safe for a local static.
  static Claims c;
  return c;
}

// Takes `device` for `owner`, or names the bridge that holds it.
std::optional<std::string> claim(const std::string& device, const std::string& owner) {
  auto& c = claims();
  std::lock_guard lock(c.mutex);
  // emplace leaves an existing entry alone, so the iterator then points at the current holder. A
  // second claim by the same owner is refused as well.
  auto [it, inserted] = c.holders.emplace(device, owner);
  if (!inserted) return it->second;
  return std::nullopt;
}

// Erases whoever holds the device, so only the bridge that made the claim may call this;
// State::claimed keeps track of that.
void release(const std::string& device) {
  auto& c = claims();
  std::lock_guard lock(c.mutex);
  c.holders.erase(device);
}

// Compares whole components, not characters: /sys/devices/virtual2 is not under
// /sys/devices/virtual, though the string starts the same. A directory counts as under itself.
bool under(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

std::string read_name(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The file's trailing newline has to go, or the comparison with kDeviceName would fail.
  return std::string(base::trim(text));
}

void free_packet(gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }

GstFlowReturn push_packet(GstElement* source, std::vector<std::uint8_t> packet) {
  // The buffer wraps the vector's bytes without copying them. The vector therefore moves to the
  // heap and lives until GStreamer drops the buffer and calls free_packet, which may be on another
  // thread.
  auto* owned = new std::vector<std::uint8_t>(std::move(packet));
  GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(), 0,
                                                  owned->size(), owned, free_packet);
  // Takes over the buffer whatever the result, so a failed push must not unref it.
  return gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
}

asio::awaitable<streams::video::Result<streams::video::VideoStream>> connect_camera(std::uint16_t port,
                                                                                   CameraRequest request) {
  using streams::video::Error;
  auto ex = co_await asio::this_coro::executor;
  streams::video::tcp::socket socket(ex);
  boost::system::error_code ec;
  co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::unexpected(Error(Error::Io{ec}));
  // Best effort: an error set here is not checked and is overwritten by the write below.
  socket.set_option(streams::video::tcp::no_delay(true), ec);
  const auto bytes = request.encode();
  co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::unexpected(Error(Error::Io{ec}));
  co_return streams::video::VideoStream{std::move(socket), std::nullopt};
}

}  // namespace

// The first error the camera pipeline posts, handed from a streaming thread to the task.
struct BusErrors {
  BusErrors(base::Sender<std::string> s, base::Receiver<std::string> r) : tx(std::move(s)), rx(std::move(r)) {}
  base::Sender<std::string> tx;
  base::Receiver<std::string> rx;
};

// Layout: the front flag in bytes 0 to 3, the video request from byte 4, the aspect word in bytes
// 16 to 19. The video request may take 12 bytes at most, or it would run into the aspect word.
std::array<std::uint8_t, 20> CameraRequest::encode() const {
  std::array<std::uint8_t, 20> out{};
  put_be32(out.data(), front ? 1 : 0);
  const auto video = request.encode();
  std::copy(video.begin(), video.end(), out.begin() + 4);
  // Wide is sent as 0 and the other aspect as 1, the reverse of the front flag above.
  put_be32(out.data() + 16, wide ? 0 : 1);
  return out;
}

// Pairs element names in the launch text with property values in text form, which apply_settings()
// parses. Renaming an element there means renaming it here.
std::vector<ElementSetting> element_settings(const WebcamOptions& o) {
  static constexpr const char* kTurns[] = {"none", "clockwise", "rotate-180", "counterclockwise"};
  return {
      {"sink", "device", o.device},
      {"crop", "aspect-ratio", o.wide ? "16/9" : "4/3"},
      {"mode", "caps",
       fmt::format("video/x-raw,width=(int){},height=(int){},framerate=(fraction){}/1,pixel-aspect-ratio=(fraction)1/1",
                   o.width, o.height, o.fps)},
      {"turn", "method", kTurns[o.rotation & 3]},
      {"mirror", "method", o.mirror ? "horizontal-flip" : "none"},
  };
}

void apply_settings(GstElement* pipeline, std::span<const ElementSetting> settings) {
  for (const auto& s : settings) {
    mirror::gst::Ptr<GstElement> element(gst_bin_get_by_name(GST_BIN(pipeline), s.element.c_str()));
    // Missing elements and properties are skipped, because the sink comes from the hooks and need
    // not be called "sink" or have a "device" property.
    if (!element) continue;
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(element.get()), s.property.c_str())) continue;
    // Converts the text to the property's own type, which covers the enum, fraction and caps
    // values alike.
    gst_util_set_object_arg(G_OBJECT(element.get()), s.property.c_str(), s.value.c_str());
  }
}

mirror::Result<Parsed> parse_pipeline(std::string_view launch) { return launch_app_pipeline(launch); }

std::vector<VideoDevice> scan_devices(const fs::path& root) {
  std::vector<VideoDevice> devices;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A root that cannot be opened, as when no video device exists, gives an empty list and not an
  // error.
  if (ec) return devices;
  // The class directory sits two levels below the sysfs mount, beside "devices".
  std::error_code vec;
  // For /sys/class/video4linux this is /sys/devices/virtual.
  fs::path virtual_dir = fs::weakly_canonical(root.parent_path().parent_path() / "devices" / "virtual", vec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    VideoDevice device;
    device.name = read_name(entry / "name");
    std::error_code cec;
    // Class entries are symlinks into the device tree, so only the resolved path shows whether a
    // device is virtual. If it cannot be resolved, the device counts as not virtual.
    const fs::path resolved = fs::canonical(entry, cec);
    device.is_virtual = !cec && !vec && under(resolved, virtual_dir);
    device.path = (fs::path("/dev") / entry.filename()).string();
    devices.push_back(std::move(device));
  }
  // Directory order is unspecified, so sorting makes the choice repeatable. The order is by text:
  // /dev/video10 comes before /dev/video2.
  std::sort(devices.begin(), devices.end(),
            [](const VideoDevice& a, const VideoDevice& b) { return fs::path(a.path).compare(b.path) < 0; });
  return devices;
}

// Devices carrying our own name come first, then the other virtual ones. The name test in the
// second pass keeps a device from being listed twice.
std::vector<std::string> loopback_candidates(std::span<const VideoDevice> devices) {
  std::vector<std::string> out;
  for (const auto& d : devices)
    if (d.name == kDeviceName) out.push_back(d.path);
  for (const auto& d : devices)
    if (d.is_virtual && d.name != kDeviceName) out.push_back(d.path);
  return out;
}

std::optional<std::string> find_loopback_device(const fs::path& root) {
  const auto candidates = loopback_candidates(scan_devices(root));
  if (candidates.empty()) return std::nullopt;
  for (const auto& path : candidates)
    if (!holder_of(path)) return path;
  // With every candidate held, the first is still returned, so that start() can fail with
  // DeviceBusy and name the holder. Nothing is reserved here: another bridge may take the device
  // before start() claims it.
  return candidates.front();
}

// Returns a copy, because the entry may be erased once the lock is gone.
std::optional<std::string> holder_of(const std::string& device) {
  auto& c = claims();
  std::lock_guard lock(c.mutex);
  if (auto it = c.holders.find(device); it != c.holders.end()) return it->second;
  return std::nullopt;
}

std::string busy_text(const std::string& owner) {
  return config::i18n::trf("Виртуальная камера занята телефоном «{}»", owner);
}

asio::awaitable<mirror::Result<void>> camera_task(CameraTaskArgs args, std::shared_ptr<BusErrors> errors) {
  auto ex = co_await asio::this_coro::executor;
  base::Task<void> mic;
  // Runs as a task of its own, so a slow or broken sound stream does not hold up the camera loop.
  if (args.mic_source && args.mic_task) mic = base::Task<void>::spawn(ex, args.mic_task(std::move(args.mic_source), args.mic_port));

  const auto cancellation = co_await asio::this_coro::cancellation_state;
  auto failed = [&](mirror::Error error) -> mirror::Result<void> {
    // A stopped bridge's read fails as cancelled: that is no failure of the bridge.
    if (cancellation.cancelled() == asio::cancellation_type::none)
      TQ_WARN(log, fmt::format("webcam: {}", error.display()));
    // Every error return of the loop goes through here, so the microphone task ends along with the
    // camera.
    mic.abort();
    return base::unexpected(std::move(error));
  };
  auto bus_error = [&](std::optional<std::string> text) {
    // An empty optional means that the channel closed without an error text.
    return failed(mirror::Error::pipeline(text.value_or("bus closed")));
  };

  const CameraRequest request{args.front, args.request, args.wide};
  // Whichever finishes first wins and the other is cancelled: index 0 is the connection, index 1 a
  // pipeline error. Connection failures arrive as values and not as exceptions, so they end the
  // wait too. Without this race, a broken pipeline would go unnoticed while the phone is silent.
  auto connected = co_await (connect_camera(args.camera_port, request) || errors->rx.recv());
  if (connected.index() == 1) co_return bus_error(std::get<1>(std::move(connected)));
  auto stream = std::get<0>(std::move(connected));
  if (!stream) co_return failed(mirror::Error(mirror::Error::Video{stream.error()}));

  const Facing facing = args.front ? Facing::Front : Facing::Back;
  mirror::window::KeyFrameGate gate(std::max(args.max_queued_bytes, kMinQueuedBytes));
  std::uint64_t pushed = 0;
  for (;;) {
    auto next = co_await (streams::video::read_packet(*stream) || errors->rx.recv());
    if (next.index() == 1) co_return bus_error(std::get<1>(std::move(next)));
    auto packet = std::get<0>(std::move(next));
    if (!packet) co_return failed(mirror::Error(mirror::Error::Video{packet.error()}));
    GstElement* source = args.camera_source.get();
    // A stalled sink backs the stream up here: past the bound, access units are dropped up to
    // the next key frame, so what is decoded later stays whole.
    if (!gate.admit(packet->key_frame, gst_app_src_get_current_level_bytes(GST_APP_SRC(source)))) continue;
    const GstFlowReturn flow = push_packet(source, std::move(packet->data));
    if (flow != GST_FLOW_OK) co_return failed(mirror::Error::pipeline(mirror::gst::flow_name(flow)));
    if (pushed++ == 0) TQ_INFO(log, "webcam: first camera frame", base::log::kv("facing", facing));
  }
}

struct Webcam::State {
  std::string device;
  Parsed camera;
  std::unique_ptr<MicBridge> mic;
  std::shared_ptr<BusErrors> errors;
  base::Task<mirror::Result<void>> task;
  bool claimed = false;

  ~State() { shut_down(); }

  // May run twice, from stop() and then from the destructor. The task is cancelled before its
  // pipeline is stopped. The device is released last, after the NULL state has made the sink close
  // it, so the next bridge finds it free.
  void shut_down() {
    task.abort();
    if (camera.pipeline) {
      gst_element_set_state(camera.pipeline.get(), GST_STATE_NULL);
      mirror::gst::Ptr<GstBus> bus(gst_element_get_bus(camera.pipeline.get()));
      // Clearing the handler also runs its destroy callback, which drops the handler's share of
      // BusErrors.
      gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    }
    mic.reset();
    if (claimed) release(device);
    // Without this, a second call could release a claim that another bridge has made since.
    claimed = false;
  }

  // Runs on the streaming thread that posts; nothing reads the bus otherwise, so every message
  // is dropped here.
  static GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* raw = nullptr;
      gst_message_parse_error(message, &raw, nullptr);
      // The parsed error is a copy that belongs to the caller, hence the owning pointer. try_send
      // does not wait, so the streaming thread is not held up by a full channel.
      mirror::gst::ErrorPtr error(raw);
      (*static_cast<std::shared_ptr<BusErrors>*>(data))->tx.try_send(error ? error->message : "");
    }
    return GST_BUS_DROP;
  }
};

Webcam::Webcam(std::unique_ptr<State> state) : state_(std::move(state)) {}
Webcam::Webcam(Webcam&&) noexcept = default;
Webcam& Webcam::operator=(Webcam&&) noexcept = default;
Webcam::~Webcam() = default;

// A moved-from Webcam has no state and counts as finished. The accessors below do need a state.
bool Webcam::is_finished() const { return !state_ || state_->task.finished(); }

void Webcam::stop() {
  if (state_) state_->shut_down();
}

const std::string& Webcam::device() const { return state_->device; }
GstElement* Webcam::pipeline() const { return state_->camera.pipeline.get(); }
GstElement* Webcam::source() const { return state_->camera.source.get(); }

namespace {

// The phone microphone's virtual source as the camera's microphone bridge.
class VirtualMicBridge final : public MicBridge {
public:
  explicit VirtualMicBridge(VirtualMic mic) : mic_(std::move(mic)), source_(mic_.source()) {}
  GstElement* source() const override { return source_.get(); }

private:
  // Has to stay declared before source_: members are initialised in this order, and source_ is
  // taken from mic_ after the constructor's argument has been moved from.
  VirtualMic mic_;
  mirror::gst::Ptr<GstElement> source_;
};

}  // namespace

mirror::Result<Webcam> start(asio::any_io_executor runtime, std::uint16_t camera_port, std::uint16_t mic_port,
                             const WebcamOptions& options, Hooks hooks) {
  gst_init(nullptr, nullptr);
  if (GstElementFactory* factory = gst_element_factory_find("v4l2sink")) {
    gst_object_unref(factory);
  } else {
    return base::unexpected(mirror::Error(mirror::Error::MissingElement{"v4l2sink"}));
  }
  // From here on State owns what has been acquired, so each early return cleans up through its
  // destructor.
  auto state = std::make_unique<Webcam::State>();
  state->device = options.device;
  // On a refusal claimed is still false, so destroying the state does not release the other
  // bridge's claim.
  if (auto holder = claim(options.device, options.owner))
    return base::unexpected(mirror::Error(mirror::Error::DeviceBusy{options.device, *holder}));
  state->claimed = true;

  auto parsed = parse_pipeline(fmt::format("{} ! {}", kCameraHead, hooks.sink));
  if (!parsed) return base::unexpected(parsed.error());
  state->camera = std::move(*parsed);
  GstElement* source = state->camera.source.get();
  mirror::gst::CapsPtr caps(gst_caps_from_string(kSourceCaps));
  gst_app_src_set_caps(GST_APP_SRC(source), caps.get());
  // A fifth of a second of video in bytes, with a floor. At 8,000,000 bit/s that is 200,000 bytes;
  // 1,000,000 bit/s gives 25,000, which is raised to 65,536.
  const std::uint64_t bound =
      hooks.max_queued_bytes ? hooks.max_queued_bytes : std::max<std::uint64_t>(options.request.bit_rate / 8 / 5, kMinQueuedBytes);
  // The task's gate keeps the queue near `bound`; this only catches a single oversized unit.
  gst_app_src_set_max_bytes(GST_APP_SRC(source), bound * 2);
  // When full, the source drops its oldest buffers instead of growing.
  gst_util_set_object_arg(G_OBJECT(source), "leaky-type", "downstream");
  const auto settings = element_settings(options);
  apply_settings(state->camera.pipeline.get(), settings);

  // One slot is enough, since the task ends at the first error it receives.
  auto [tx, rx] = base::channel<std::string>(runtime, 1);
  state->errors = std::make_shared<BusErrors>(std::move(tx), std::move(rx));
  {
    mirror::gst::Ptr<GstBus> bus(gst_element_get_bus(state->camera.pipeline.get()));
    // Installed before the pipeline starts, so errors raised during start-up are caught as well.
    // The handler gets its own heap-held shared_ptr, because it runs on threads that know nothing
    // of State's lifetime.
    gst_bus_set_sync_handler(bus.get(), &Webcam::State::on_bus_message, new std::shared_ptr<BusErrors>(state->errors),
                             [](gpointer data) { delete static_cast<std::shared_ptr<BusErrors>*>(data); });
  }
  if (gst_element_set_state(state->camera.pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(state->camera.pipeline.get(), GST_STATE_NULL);
    return base::unexpected(
        mirror::Error::pipeline(fmt::format("v4l2sink {}: {}", options.device, "Element failed to change its state")));
  }
  CameraTaskArgs args;
  args.mic_task = hooks.mic_task;
  if (options.mic && hooks.mic_setup) {
    state->mic = hooks.mic_setup();
  } else if (options.mic) {
    // If no microphone can be set up, the camera starts without one.
    if (auto mic = VirtualMic::setup()) {
      // Taken before the move below, which leaves mic without the state that failed() reads.
      auto failed = mic->failed();
      state->mic = std::make_unique<VirtualMicBridge>(std::move(*mic));
      if (!args.mic_task) {
        args.mic_task = [failed](mirror::gst::Ptr<GstElement> source, std::uint16_t port) {
          return mic_task(std::move(source), port, failed);
        };
      }
    }
  }

  // The task holds its own references to both sources, so they stay valid while it runs, even if
  // State drops its own first.
  args.camera_source.reset(GST_ELEMENT(gst_object_ref(source)));
  if (state->mic) args.mic_source.reset(GST_ELEMENT(gst_object_ref(state->mic->source())));
  args.request = options.request;
  args.camera_port = camera_port;
  args.mic_port = mic_port;
  args.front = options.front;
  args.wide = options.wide;
  args.max_queued_bytes = bound;
  // Spawned last, because the task may run on another thread at once and everything it uses has to
  // be in place.
  state->task = base::Task<mirror::Result<void>>::spawn(runtime, camera_task(std::move(args), state->errors));
  return Webcam(std::move(state));
}

}  // namespace mirror::webcam
