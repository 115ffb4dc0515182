// The camera preview under a real X server: a device node that does not exist gives no
// window; a source that fails while playing leaves the window open with the error's text.
#include "mirror/preview.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/on_main.hpp"
#include "test_support/processes.hpp"

#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/picture.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr const char* kTitle = "TarnQuill — camera test";

using test_support::on_main;

// Null when no window has the title. While an application runs, the driver threads call this
// through on_main, since GTK may be used only from its main thread.
Gtk::Window* preview_window() {
  for (auto* w : Gtk::Window::list_toplevels())
    if (w->get_title() == kTitle) return w;
  return nullptr;
}

// Each test runs a whole application on the main thread, while an optional driver thread watches
// the window and closes it. The X server is shared by the suite and exists before the first
// application needs a display.
class Preview : public testing::Test {
protected:
  static void SetUpTestSuite() { x = new test_support::XServer(1280, 720); }
  static void TearDownTestSuite() { delete x; }
  static inline test_support::XServer* x = nullptr;

  // Runs an application whose activation opens the preview; returns once its last window
  // has closed, with what open returned.
  std::optional<mirror::Error> run(const std::string& device, const mirror::preview::Hooks& hooks,
                                   std::function<void()> driver = {}) {
    // NON_UNIQUE keeps the application from handing its activation to another instance with the
    // same id, so each test gets its own.
    auto app = Gtk::Application::create("space.orvel.TarnQuill.PreviewTest", Gio::Application::Flags::NON_UNIQUE);
    std::optional<mirror::Error> failed;
    std::thread thread;
    app->signal_activate().connect([&] {
      auto opened = mirror::preview::open(app, device, kTitle, hooks);
      if (!opened) {
        // With no window added, nothing holds the application and run returns by itself.
        failed = opened.error();
        return;
      }
      (*opened)->get_default_size(opened_size.first, opened_size.second);
      // The main loop occupies this thread until the last window closes, so the driver needs its
      // own. It has to close the window, or run would not return.
      if (driver) thread = std::thread(driver);
    });
    app->run(0, nullptr);
    // The driver uses locals of the test by reference and may still be finishing when the window
    // is gone, so it is joined before they go out of scope.
    if (thread.joinable()) thread.join();
    return failed;
  }

  std::pair<int, int> opened_size;
};

TEST_F(Preview, MissingDeviceNodeGivesNoWindow) {
  const auto error = run("/nonexistent/video99", {});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->display(), "video pipeline: Element failed to change its state");
  EXPECT_EQ(preview_window(), nullptr);
}

TEST_F(Preview, SourceFailingWhilePlayingShowsItsErrorInTheWindow) {
  test_support::LogCapture logs("mirror::preview=warn");
  mirror::preview::Hooks hooks;
  // The identity element fails after 20 buffers, so the pipeline starts well and breaks only while
  // playing.
  hooks.source = "videotestsrc name=src is-live=true ! identity error-after=20";
  std::string shown;
  bool wraps = false;
  int margin = 0;
  const auto error = run("/dev/video-unused", hooks, [&] {
    // At least ten seconds of polling, 1000 waits of 10 ms. Until the error arrives the child is
    // not a label, so the cast gives null and the loop goes on.
    for (int i = 0; i < 1000 && shown.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      on_main([&] {
        if (auto* label = dynamic_cast<Gtk::Label*>(preview_window()->get_child())) {
          shown = label->get_text();
          wraps = label->get_wrap();
          margin = label->get_margin_start();
        }
      });
    }
    const fs::path dir = fs::current_path() / "artefacts";
    fs::create_directories(dir);
    // The source's own error follows the element's; the label shows the latest.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    on_main([&] {
      if (auto* label = dynamic_cast<Gtk::Label*>(preview_window()->get_child())) shown = label->get_text();
    });
    // The picture of the whole screen is kept as an artefact; only the success of the tool is
    // checked, not the image.
    EXPECT_EQ(test_support::run({"import", "-window", "root", (dir / "preview-error.png").string()}).status, 0);
    // The window stays open on the error until the user closes it.
    on_main([] {
      EXPECT_TRUE(preview_window()->get_visible());
      preview_window()->close();
    });
  });
  // The failure came after open had returned a window, so it is not an error of open.
  EXPECT_FALSE(error);
  EXPECT_EQ(opened_size, (std::pair{640, 360}));
  const auto warned = logs.matching("webcam preview");
  ASSERT_FALSE(warned.empty());
  // The first warning carries the element's message and the last one the text on the label, which
  // shows that each later error replaces the text before it.
  EXPECT_NE(warned.front().find("Failed after iterations as requested."), std::string::npos) << warned.front();
  EXPECT_FALSE(shown.empty());
  EXPECT_NE(warned.back().find(shown), std::string::npos) << shown;
  EXPECT_TRUE(wraps);
  EXPECT_EQ(margin, 24);
}

TEST_F(Preview, FramesReachThePicture) {
  mirror::preview::Hooks hooks;
  // The caps filter fixes the frame size, so the width read from the picture can be compared
  // exactly.
  hooks.source = "videotestsrc name=src is-live=true ! video/x-raw,width=320,height=240";
  int width = 0;
  run("/dev/video-unused", hooks, [&] {
    for (int i = 0; i < 1000 && width == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The width stays 0 until the picture has a paintable that knows its size, which keeps the
      // loop waiting for a real frame.
      width = on_main([] {
        auto* picture = dynamic_cast<Gtk::Picture*>(preview_window()->get_child());
        return picture && picture->get_paintable() ? picture->get_paintable()->get_intrinsic_width() : 0;
      });
    }
    // Closing also after a timeout lets run return, so missing frames show as a failed width check
    // instead of a hang.
    on_main([] { preview_window()->close(); });
  });
  EXPECT_EQ(width, 320);
}

}  // namespace
