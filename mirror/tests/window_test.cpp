// The mirror window under a real X server: a scripted phone streams H.264 of four coloured
// quadrants, screenshots show them in place, and xdotool input comes out as control messages.
#include "h264_phone.hpp"
#include "mirror/input.hpp"
#include "mirror/video_paintable.h"
#include "mirror/window.hpp"
#include "test_support/on_main.hpp"
#include "test_support/processes.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <gtkmm/button.h>
#include <gtkmm/picture.h>
#include <gtkmm/window.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace {

using test_support::Rgb;
using mirror::window::Envelope;
namespace fs = std::filesystem;

// Two lookups depend on this exact title: mirror_window() compares it inside the process, and
// window_geometry() passes it to xdotool to find the same window from outside. The fixture
// therefore hands it to the window through options.
constexpr const char* kTitle = "TarnQuill — Pixel Test";

using test_support::on_main;

// Call this through on_main, because GTK objects may only be touched on the thread that runs the
// main loop. The pointer stays owned by GTK, and it is null once no toplevel has the title, for
// example after the window was closed.
Gtk::Window* mirror_window() {
  for (auto* w : Gtk::Window::list_toplevels()) {
    if (w->get_title() == kTitle) return w;
  }
  return nullptr;
}

// Searches depth first, starting with root itself, and returns the first button whose icon name
// matches. Buttons are identified by icon because that stays the same wherever they sit in the
// widget tree. Returns null when none matches.
Gtk::Widget* find_button(Gtk::Widget& root, const std::string& icon) {
  if (auto* b = dynamic_cast<Gtk::Button*>(&root); b && b->get_icon_name() == icon.c_str()) return b;
  for (auto* c = root.get_first_child(); c; c = c->get_next_sibling()) {
    if (auto* found = find_button(*c, icon)) return found;
  }
  return nullptr;
}

// Closes the mirror window when the driver ends, also after a failed assertion, so that
// run_app returns.
struct CloseOnExit {
  // A failed ASSERT_ returns from the driver lambda, and that return runs this destructor. Without
  // it run_app would go on blocking the test thread and the join after it would never be reached.
  // Does nothing if the window has already gone.
  ~CloseOnExit() {
    on_main([] {
      if (auto* w = mirror_window()) w->close();
    });
  }
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Packed 8-bit RGB, row by row with no padding, so rgb must hold width * height * 3 bytes.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;

  // No bounds check: the caller keeps x and y inside the picture. In a 1920 wide shot, pixel (2,
  // 1) starts at byte (1 * 1920 + 2) * 3 = 5766.
  Rgb at(int x, int y) const {
    const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
  // The bounding box of the pixels close to `colour` inside `area`.
  std::optional<Rect> box_of(Rgb colour, Rect area) const {
    // The minima start above and the maxima below every possible coordinate, so the first match
    // sets all four. If x1 is still -1 after the scan, nothing matched.
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
    for (int y = area.y; y < area.y + area.height; ++y) {
      for (int x = area.x; x < area.x + area.width; ++x) {
        if (!test_support::near(at(x, y), colour, 30)) continue;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    }
    if (x1 < 0) return std::nullopt;
    // Both edges are inclusive, hence the + 1: matches from x = 100 to x = 103 give a width of 4.
    return Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  }
};

// Takes a screenshot of the whole screen, kept as a test artefact.
Screenshot screenshot(const std::string& name, int width, int height) {
  // CTest runs each case in the library's build folder.
  const fs::path dir = fs::current_path() / "artefacts";
  fs::create_directories(dir);
  const std::string png = (dir / (name + ".png")).string();
  const std::string raw = (dir / (name + ".rgb")).string();
  EXPECT_EQ(test_support::run({"import", "-window", "root", png}).status, 0);
  // The raw rgb format has no header, so the file can be read straight into the pixel buffer. It
  // also carries no dimensions, which is why the caller must pass the real screen size; a 1920 x
  // 1080 screen gives 6220800 bytes.
  EXPECT_EQ(test_support::run({"convert", png, "-depth", "8", "rgb:" + raw}).status, 0);
  Screenshot shot{width, height, {}};
  std::ifstream in(raw, std::ios::binary);
  shot.rgb.assign(std::istreambuf_iterator<char>(in), {});
  fs::remove(raw);
  EXPECT_EQ(shot.rgb.size(), static_cast<std::size_t>(width) * height * 3);
  // A failed shot still reads in bounds; the test has already failed above.
  shot.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  return shot;
}

// Asks the X server, not GTK, for the position and size, so the result is in root window
// coordinates, the same ones that screenshots and xdotool mousemove use. The search blocks until
// the window is visible, for up to 60 seconds. On failure the rectangle is all zeros.
Rect window_geometry() {
  // The callers poll; once the window was not found, every later call fails at once instead of
  // waiting the full minute again.
  static std::atomic<bool> missing{false};
  if (missing) return {};
  const auto found = test_support::run({"timeout", "60", "xdotool", "search", "--sync", "--onlyvisible", "--name", kTitle});
  // The search prints one window id per line; only the first is used.
  const std::string id = found.out.substr(0, found.out.find('\n'));
  if (id.empty()) {
    missing = true;
    ADD_FAILURE() << "no visible window named " << kTitle << " (xdotool reads the legacy title, which GTK writes "
                  << "only under a UTF-8 LC_CTYPE)";
    return {};
  }
  // With --shell the answer comes as KEY=value lines such as WIDTH=392. Keys other than the four
  // read below are ignored.
  const auto geo = test_support::run({"xdotool", "getwindowgeometry", "--shell", id});
  Rect r;
  std::istringstream lines(geo.out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int v = std::atoi(line.c_str() + eq + 1);
    if (key == "X") r.x = v;
    if (key == "Y") r.y = v;
    if (key == "WIDTH") r.width = v;
    if (key == "HEIGHT") r.height = v;
  }
  return r;
}

// ASSERT_EQ only leaves this helper. A failing xdotool call marks the test as failed, but the
// calling driver carries on with its next step.
void xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  ASSERT_EQ(test_support::run(args).status, 0);
}

// The messages the window put on the control queue.
class Sent {
public:
  // The returned function captures this, so the Sent object must outlive every use of the sender.
  // The mutex lets messages arrive on one thread while the driver reads them on another.
  mirror::ControlSender sender() {
    return [this](Envelope e) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(e));
    };
  }
  // Waits until `count` more messages than already taken have arrived, then takes them.
  std::vector<Envelope> take(std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (messages_.size() >= taken_ + count) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Without this pause a surplus message would slip into the next take() and make a later,
    // unrelated step fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // nothing more may follow
    std::lock_guard lock(mutex_);
    std::vector<Envelope> out(messages_.begin() + static_cast<std::ptrdiff_t>(taken_), messages_.end());
    taken_ = messages_.size();
    return out;
  }

private:
  std::mutex mutex_;
  std::vector<Envelope> messages_;
  // Index of the first message not yet handed out. Messages are copied out and stay in the vector,
  // so this only grows.
  std::size_t taken_ = 0;
};

// Turns messages into one comparable string in order of arrival, each entry followed by a space,
// so expected strings end in a space too. A key shows action, keycode and meta state, as in
// "key(0,31,4096) ". Coordinates and scroll amounts are left out and need their own checks.
std::string keys(const std::vector<Envelope>& es) {
  std::string out;
  for (const auto& e : es) {
    if (e.has_key()) {
      out += "key(" + std::to_string(e.key().action()) + "," + std::to_string(e.key().keycode()) + "," +
             std::to_string(e.key().meta_state()) + ") ";
    } else if (e.has_inject_text()) {
      out += "text(" + e.inject_text().text() + ") ";
    } else if (e.has_touch()) {
      out += "touch(" + std::to_string(e.touch().action()) + ") ";
    } else if (e.has_scroll()) {
      out += "scroll ";
    } else if (e.has_rotate_screen()) {
      out += "rotate ";
    } else {
      out += "other ";
    }
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so options and the message list start
// fresh, while the X server and the bus are shared by the whole suite.
class MirrorWindow : public testing::Test {
protected:
  static constexpr int kScreenW = 1920;
  static constexpr int kScreenH = 1080;

  // One X server and bus per process: GTK stays bound to the display it first opened.
  static void SetUpTestSuite() {
    x = new test_support::XServer(kScreenW, kScreenH);
    bus = new test_support::SessionBus;
  }
  static void TearDownTestSuite() {
    delete bus;
    delete x;
  }

  static inline test_support::XServer* x = nullptr;
  static inline test_support::SessionBus* bus = nullptr;
  base::Runtime runtime{2};
  Sent sent;
  // The title must be kTitle for the window lookups to work. Each test fills in video_port before
  // calling run_app.
  mirror::MirrorOptions options{kTitle, 1920, 8000000, 60, 0};
};

TEST_F(MirrorWindow, ShowsThePhoneAndSendsEveryInput) {
  test_support::VideoPhone phone(test_support::encode_quadrants(1080, 2400));
  options.video_port = phone.port();

  // run_app occupies the test thread until the window closes, so the script runs on a thread of
  // its own and reaches widgets through on_main. It captures locals by reference, which is why it
  // is joined before the test ends.
  std::thread driver([&] {
    CloseOnExit closer;
    // A 1080 x 2400 stream on a 1920 x 1080 screen.
    Rect win;
    // Polls because the window may become visible before it has its final size. On a timeout the
    // expectations below report the size that was reached.
    for (int i = 0; i < 100 && (win.width != 392 || win.height != 918); ++i) {
      win = window_geometry();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(win.width, 392);
    EXPECT_EQ(win.height, 918);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const Screenshot shot = screenshot("mirror-portrait", kScreenW, kScreenH);
    const auto red = shot.box_of(test_support::kTopLeft, win);
    const auto green = shot.box_of(test_support::kTopRight, win);
    const auto blue = shot.box_of(test_support::kBottomLeft, win);
    ASSERT_TRUE(red && green && blue) << "the quadrants are not on screen";
    // Spans the whole video from three quadrants: left and top from red, right edge from green,
    // bottom from blue. With red at x = 764 and green at x = 960 with width 196, the width is 960
    // + 196 - 764 = 392.
    const Rect video{red->x, red->y, green->x + green->width - red->x, blue->y + blue->height - red->y};
    // The video fills the window below the header bar's allowance, with no bars and no frame.
    EXPECT_NEAR(video.x, win.x, 1);
    EXPECT_NEAR(video.y, win.y + mirror::window::kHeaderAllowance, 1);
    EXPECT_NEAR(video.width, 392, 1);
    EXPECT_NEAR(video.height, 918 - mirror::window::kHeaderAllowance, 1);
    EXPECT_NEAR(green->x, red->x + red->width, 2);
    EXPECT_NEAR(blue->y, red->y + red->height, 2);
    // Samples the middle of the fourth quadrant, taking the column from green and the row from
    // blue.
    EXPECT_TRUE(test_support::near(shot.at(green->x + green->width / 2, blue->y + blue->height / 2),
                                  test_support::kBottomRight));

    // The frames reach GTK at the size they are drawn at; the paintable keeps the video's size.
    std::pair<int, int> texture_size;
    for (int i = 0; i < 100 && texture_size.first != 392; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      texture_size = on_main([] {
        auto* picture = dynamic_cast<Gtk::Picture*>(mirror_window()->get_child());
        GdkTexture* t = tq_video_paintable_get_texture(TQ_VIDEO_PAINTABLE(picture->get_paintable()->gobj()));
        return std::pair{gdk_texture_get_width(t), gdk_texture_get_height(t)};
      });
    }
    // The 1080 x 2400 frame scaled to the width of 392: 392 * 2400 / 1080 is 871 after rounding.
    EXPECT_EQ(texture_size, (std::pair{392, 871}));
    const auto intrinsic = on_main([] {
      auto paintable = dynamic_cast<Gtk::Picture*>(mirror_window()->get_child())->get_paintable();
      return std::pair{paintable->get_intrinsic_width(), paintable->get_intrinsic_height()};
    });
    EXPECT_EQ(intrinsic, (std::pair{1080, 2400}));

    // Turns a fraction of the video into root coordinates as xdotool arguments; 0.25 of a 392
    // pixel width is 98 pixels from the left edge. Cutting off the decimals shifts the point by
    // less than one pixel, about 0.003 of the width, which the 0.01 tolerance below absorbs.
    auto at = [&](double nx, double ny) {
      return std::pair{std::to_string(static_cast<int>(video.x + nx * video.width)),
                       std::to_string(static_cast<int>(video.y + ny * video.height))};
    };
    auto expect_at = [&](float x, float y, double nx, double ny) {
      EXPECT_NEAR(x, nx, 0.01);
      EXPECT_NEAR(y, ny, 0.01);
    };

    // A click is a touch down and up at the same point.
    auto [cx, cy] = at(0.25, 0.75);
    xdo({"mousemove", cx, cy, "click", "1"});
    auto m = sent.take(2);
    // The exact match also shows that moving the pointer with no button held sends nothing.
    ASSERT_EQ(keys(m), "touch(0) touch(2) ");
    expect_at(m[0].touch().x(), m[0].touch().y(), 0.25, 0.75);
    expect_at(m[1].touch().x(), m[1].touch().y(), 0.25, 0.75);
    EXPECT_EQ(m[0].touch().pressure(), 1.0f);
    EXPECT_EQ(m[1].touch().pressure(), 1.0f);

    // A drag leaving the window keeps moving along the border.
    auto [sx, sy] = at(0.5, 0.5);
    xdo({"mousemove", sx, sy, "mousedown", "1"});
    xdo({"mousemove", std::to_string(win.x + win.width + 200), sy});
    xdo({"mouseup", "1"});
    m = sent.take(3);
    // The number of moves in between may vary, so only the minimum of down, one move and up is
    // required.
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m.front().touch().action(), mirror::window::kTouchDown);
    expect_at(m.front().touch().x(), m.front().touch().y(), 0.5, 0.5);
    EXPECT_EQ(m.back().touch().action(), mirror::window::kTouchUp);
    // The pointer is 200 pixels beyond the right border at release, yet the position sent is held
    // at the edge of the video.
    EXPECT_EQ(m.back().touch().x(), 1.0f);
    for (std::size_t i = 1; i + 1 < m.size(); ++i) EXPECT_EQ(m[i].touch().action(), mirror::window::kTouchMove);

    // Brings the pointer back from outside the window. The right click and the wheel steps below
    // do not move it, so they rely on this position.
    xdo({"mousemove", cx, cy, "click", "2"});
    EXPECT_EQ(keys(sent.take(2)), "key(0,3,0) key(1,3,0) ");
    xdo({"click", "3"});
    EXPECT_EQ(keys(sent.take(2)), "key(0,4,0) key(1,4,0) ");

    // Wheel up, then down, at the pointer.
    xdo({"click", "4"});
    // X reports wheel steps as clicks of button 4 (up) and button 5 (down); each gives a single
    // scroll message, with v of 1 and then -1.
    xdo({"click", "5"});
    m = sent.take(2);
    ASSERT_EQ(keys(m), "scroll scroll ");
    expect_at(m[0].scroll().x(), m[0].scroll().y(), 0.25, 0.75);
    EXPECT_EQ(m[0].scroll().v(), 1.0f);
    EXPECT_EQ(m[1].scroll().v(), -1.0f);

    xdo({"key", "Return"});
    EXPECT_EQ(keys(sent.take(2)), "key(0,66,0) key(1,66,0) ");
    xdo({"key", "a", "A"});
    // Printable characters travel as text, one message per character, with nothing for the key
    // release or for the Shift that "A" needs.
    EXPECT_EQ(keys(sent.take(2)), "text(a) text(A) ");
    xdo({"key", "ctrl+c"});
    // With Ctrl held, the letter goes out as a key press and release carrying the meta state
    // instead of as text. Ctrl itself sends no message, or there would be more than two.
    EXPECT_EQ(keys(sent.take(2)), "key(0,31,4096) key(1,31,4096) ");

    // After a click on "Power", Space and Enter still go to the phone.
    const auto power = on_main([] {
      auto* w = mirror_window();
      auto* b = find_button(*w, "system-shutdown-symbolic");
      graphene_rect_t bounds;
      EXPECT_TRUE(gtk_widget_compute_bounds(b->gobj(), GTK_WIDGET(w->gobj()), &bounds));
      return std::pair{static_cast<int>(bounds.origin.x + bounds.size.width / 2),
                       static_cast<int>(bounds.origin.y + bounds.size.height / 2)};
    });
    xdo({"mousemove", std::to_string(win.x + power.first), std::to_string(win.y + power.second), "click", "1"});
    EXPECT_EQ(keys(sent.take(2)), "key(0,26,0) key(1,26,0) ");
    xdo({"key", "space", "Return"});
    // Had the button kept the keyboard focus, these keys could have activated it and produced
    // another key(0,26,0) pair.
    EXPECT_EQ(keys(sent.take(3)), "text( ) key(0,66,0) key(1,66,0) ");

    const auto rotate = on_main([] {
      auto* w = mirror_window();
      auto* b = find_button(*w, "object-rotate-right-symbolic");
      graphene_rect_t bounds;
      EXPECT_TRUE(gtk_widget_compute_bounds(b->gobj(), GTK_WIDGET(w->gobj()), &bounds));
      return std::pair{static_cast<int>(bounds.origin.x + bounds.size.width / 2),
                       static_cast<int>(bounds.origin.y + bounds.size.height / 2)};
    });
    xdo({"mousemove", std::to_string(win.x + rotate.first), std::to_string(win.y + rotate.second), "click", "1"});
    EXPECT_EQ(keys(sent.take(1)), "rotate ");

  });

  // Blocks until CloseOnExit closes the window. Closing it that way counts as success, unlike the
  // phone ending the stream.
  auto result = mirror::window::run_app(runtime.executor(), sent.sender(), options);
  driver.join();
  EXPECT_TRUE(result) << result.error().display();
  // The request holds three 32-bit big-endian numbers matching the values in options: 0x0780 is
  // 1920, 0x7a1200 is 8000000, and the last is 60.
  EXPECT_EQ(std::vector<std::uint8_t>({0, 0, 7, 0x80, 0, 0x7a, 0x12, 0, 0, 0, 0, 60}),
            [&] {
              auto r = phone.wait_request();
              return std::vector<std::uint8_t>(r.begin(), r.end());
            }());
}

TEST_F(MirrorWindow, ARotatedStreamIsShownInItsNewShape) {
  test_support::VideoPhone phone(test_support::encode_quadrants(480, 960));
  const auto landscape = test_support::encode_quadrants(960, 480);
  options.video_port = phone.port();
  std::thread driver([&] {
    CloseOnExit closer;
    Rect win;
    for (int i = 0; i < 100 && win.height != 918; ++i) {
      win = window_geometry();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // 436 x 872 has the 1:2 shape of the 480 x 960 stream, and the remaining 46 pixels of height
    // lie outside the video.
    EXPECT_EQ(win.width, 436);
    EXPECT_EQ(win.height, 918);
    phone.show(landscape);
    // The window takes the size computed for the new shape, and shows it.
    for (int i = 0; i < 100 && win.height != 526; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      win = window_geometry();
    }
    EXPECT_EQ(win.width, 960);
    // The landscape video fits at its own size: 480 pixels plus the same 46 give 526.
    EXPECT_EQ(win.height, 526);
    std::optional<Rect> red;
    // The window can have its new size before a frame of the new shape is drawn, so this repeats
    // until the red quadrant is wider than tall. Each round overwrites the same picture, leaving
    // the last one as the artefact.
    for (int i = 0; i < 50 && !(red && red->width > red->height); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      red = screenshot("mirror-rotated", kScreenW, kScreenH).box_of(test_support::kTopLeft, win);
    }
    ASSERT_TRUE(red);
    // A quadrant of the 960 x 480 stream is 480 x 240, a ratio of 2; in the earlier portrait
    // stream it was 0.5.
    EXPECT_NEAR(static_cast<double>(red->width) / red->height, 2.0, 0.1);
  });
  auto result = mirror::window::run_app(runtime.executor(), sent.sender(), options);
  driver.join();
  EXPECT_TRUE(result) << result.error().display();
}

TEST_F(MirrorWindow, ThePhoneEndingTheStreamClosesTheWindowWithItsError) {
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  // The sink may be called from other threads, hence the mutex around lines.
  base::log::set_line_sink([&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  test_support::VideoPhone phone(test_support::encode_quadrants(320, 640));
  options.video_port = phone.port();
  std::thread driver([&] {
    // Called only to wait until the window is visible, so that the phone hangs up on a running
    // mirror. There is no CloseOnExit here, because the window has to close by itself and run_app
    // has to return the error.
    window_geometry();
    phone.hang_up();
  });
  auto result = mirror::window::run_app(runtime.executor(), sent.sender(), options);
  driver.join();
  // The sink refers to locals of this test, so it must be removed before they go out of scope.
  base::log::set_line_sink({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "video stream closed by the phone");
  int warnings = 0;
  // Each comparison adds 0 or 1, which counts the matching lines; the stop must be logged exactly
  // once.
  for (const auto& l : lines) warnings += l.find("video stopped: video stream closed by the phone") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

TEST_F(MirrorWindow, WithoutAFrameTheWindowShowsAfterThreeSecondsAtItsInitialSize) {
  // Takes the connection into its backlog and never sends a byte.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back below. The kernel completes the
  // connection without an accept call, so the client connects and then waits for data.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
  options.video_port = silent.local_endpoint().port();
  std::thread driver([&] {
    CloseOnExit closer;
    const Rect win = window_geometry();
    EXPECT_EQ(win.width, 420);
    EXPECT_EQ(win.height, 880);
    // Non-unique: the application does not take its id on the bus, so a second mirror
    // process opens its own window instead of handing its activation to this one.
    const auto owner = test_support::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                         "--object-path", "/org/freedesktop/DBus", "--method",
                                         "org.freedesktop.DBus.NameHasOwner", mirror::window::kMirrorAppId});
    // gdbus prints the reply as a tuple, so a plain false appears as "(false,)".
    EXPECT_EQ(owner.out, "(false,)\n");
    screenshot("mirror-no-frame", kScreenW, kScreenH);
  });
  const auto started = std::chrono::steady_clock::now();
  auto result = mirror::window::run_app(runtime.executor(), sent.sender(), options);
  driver.join();
  // A lower bound only, with 100 ms of slack below the three seconds, since the driver's own
  // commands add to the total.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
  EXPECT_TRUE(result) << result.error().display();
  // With a count of 0, take() returns everything sent so far after its short pause, so this shows
  // that no control message goes out without input.
  EXPECT_TRUE(sent.take(0).empty());
}

}  // namespace
