// Drives Bluetooth pairing attempts from lines on standard input, on a GLib main loop, and prints
// what each attempt reports as "@" lines. A timer on the loop ticks every 20 ms; "@ticks" tells how
// many ticks passed since the last start, which shows whether the loop kept running meanwhile.
//
//   bt_pairing_tool [--limit-ms N] [--call-timeout-ms N]
//   input: start | cancel | drop | accept | reject | quit
#include "bluetooth/pairing.hpp"

#include "base/log.hpp"
#include "config/i18n.hpp"

#include <giomm/dbusconnection.h>
#include <giomm/init.h>
#include <glibmm/main.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

namespace bt = tarnquill::bluetooth;

namespace {

void say(const std::string& line) {
  std::cout << '@' << line << std::endl;
}

const char* kind_name(bt::PairingResult::Kind kind) {
  switch (kind) {
    case bt::PairingResult::Kind::StartFailed: return "start-failed";
    case bt::PairingResult::Kind::Failed: return "failed";
    case bt::PairingResult::Kind::Paired: return "paired";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  Gio::init();
  base::log::init_from_env();
  config::i18n::set_language("auto", config::i18n::system_locale());
  bt::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const auto ms = std::chrono::milliseconds(std::stoul(argv[i + 1]));
    if (flag == "--limit-ms") options.limit = ms;
    if (flag == "--call-timeout-ms") options.call_timeout = ms;
  }

  auto loop = Glib::MainLoop::create();
  std::unique_ptr<bt::PairingSession> session;
  unsigned ticks = 0;
  Glib::signal_timeout().connect([&] { ++ticks; return true; }, 20);

  bt::Events events;
  events.opened = [&](const std::string& name) {
    say("ticks " + std::to_string(ticks));
    say("opened " + name);
  };
  events.code = [](const std::string& code) { say("code " + code); };
  events.question = [](const bt::Question& q) { say("question " + q.device + "|" + q.number.value_or("-")); };
  events.question_closed = [] { say("closed"); };
  events.done = [&](const bt::PairingResult& r) {
    say("ticks " + std::to_string(ticks));
    say(std::string("done ") + kind_name(r.kind) + " " + r.text);
  };

  std::string pending;
  auto handle = [&](const std::string& line) {
    if (line == "start") {
      ticks = 0;
      session = bt::PairingSession::start(events, options);
    } else if (line == "cancel" && session) {
      session->cancel();
    } else if (line == "drop") {
      session.reset();
    } else if (line == "accept" && session) {
      session->accept();
    } else if (line == "reject" && session) {
      session->reject();
    } else if (line == "quit") {
      loop->quit();
    }
  };
  Glib::signal_io().connect(
      [&](Glib::IOCondition) {
        char buffer[256];
        const auto n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) {
          loop->quit();
          return false;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
          const std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          handle(line);
        }
        return true;
      },
      0, Glib::IOCondition::IO_IN | Glib::IOCondition::IO_HUP);
  loop->run();
  session.reset();
  // The clean-up calls of a dropped attempt are queued: let them out before the process ends.
  try {
    Gio::DBus::Connection::get_sync(Gio::DBus::BusType::SYSTEM)->flush_sync();
  } catch (const Glib::Error&) {
  }
  say("bye");
  return 0;
}
