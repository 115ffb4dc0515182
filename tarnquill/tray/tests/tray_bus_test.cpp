// The tray's objects on a private session bus, seen from a second connection of the same
// process: calls are made asynchronously while the test drives the main context, which the
// tray's handlers run on.
#include "daemon/tray/tray.hpp"

#include "config/i18n.hpp"
#include "test_support/processes.hpp"

#include <giomm/init.h>
#include <glibmm/main.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace tarnquill::tray {
namespace {

using namespace std::chrono_literals;
using Kind = TrayCommand::Kind;

Glib::RefPtr<Gio::DBus::Connection> connect(const std::string& address) {
  return Gio::DBus::Connection::create_for_address_sync(
      address, Gio::DBus::ConnectionFlags::AUTHENTICATION_CLIENT | Gio::DBus::ConnectionFlags::MESSAGE_BUS_CONNECTION);
}

// Only a guard against a hanging test.
template <class Pred>
bool drive_until(Pred pred, std::chrono::milliseconds guard = 10s) {
  auto context = Glib::MainContext::get_default();
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    context->iteration(false);
  }
  return true;
}

void drain() {
  auto context = Glib::MainContext::get_default();
  while (context->pending()) context->iteration(false);
}

struct Host {
  Glib::RefPtr<Gio::DBus::Connection> conn;
  std::string tray_name;
  std::vector<std::string> signals;

  Host(const std::string& address, std::string name) : conn(connect(address)), tray_name(std::move(name)) {
    for (const char* signal : {"LayoutUpdated", "NewToolTip"}) {
      conn->signal_subscribe(
          [this](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
                 const Glib::ustring&, const Glib::ustring& name, const Glib::VariantContainerBase& params) {
            std::string text = name;
            if (name == "LayoutUpdated") text += " " + params.get_type_string() + params.print();
            signals.push_back(text);
          },
          tray_name, "", signal);
    }
  }

  Glib::VariantContainerBase call(const char* path, const char* interface, const char* method,
                                  Glib::VariantContainerBase args) {
    std::optional<Glib::VariantContainerBase> reply;
    conn->call(path, interface, method, args,
               [&](Glib::RefPtr<Gio::AsyncResult>& result) { reply = conn->call_finish(result); }, tray_name);
    EXPECT_TRUE(drive_until([&] { return reply.has_value(); }));
    return reply.value_or(Glib::VariantContainerBase());
  }

  std::uint32_t revision() {
    auto reply = call(kMenuPath, kMenuInterface, "GetLayout",
                      Glib::VariantContainerBase(g_variant_new("(iias)", 0, -1, nullptr), false));
    guint32 rev = 0;
    g_variant_get_child(reply.gobj(), 0, "u", &rev);
    return rev;
  }

  void click(std::int32_t id, const char* event = "clicked") {
    call(kMenuPath, kMenuInterface, "Event",
         Glib::VariantContainerBase(g_variant_new("(isvu)", id, event, g_variant_new_string(""), 0u), false));
  }
};

PhoneRow full_row(std::string serial, std::string name) {
  return {std::move(serial), std::move(name), std::nullopt, true, true, false, false, false};
}

class TrayOnBus : public ::testing::Test {
protected:
  void SetUp() override {
    Gio::init();
    config::i18n::set_language("ru", std::nullopt);
    own = connect(bus.address());
  }

  test_support::SessionBus bus;
  Glib::RefPtr<Gio::DBus::Connection> own;
  std::vector<TrayCommand> commands;
};

TEST_F(TrayOnBus, EqualRowsChangeNothingAndAChangeSignalsLayoutThenTooltip) {
  Tray tray(own, {}, [this](TrayCommand c) { commands.push_back(std::move(c)); });
  Host host(bus.address(), own->get_unique_name());
  EXPECT_EQ(host.revision(), 1u);

  tray.set_phones({});
  EXPECT_EQ(host.revision(), 1u);
  drain();
  EXPECT_TRUE(host.signals.empty());

  tray.set_phones({full_row("A1", "Pixel")});
  ASSERT_TRUE(drive_until([&] { return host.signals.size() == 2; }));
  EXPECT_EQ(host.signals, (std::vector<std::string>{"LayoutUpdated (ui)(2, 0)", "NewToolTip"}));
  EXPECT_EQ(host.revision(), 2u);

  auto rows = std::vector<PhoneRow>{full_row("A1", "Pixel")};
  rows[0].audio = true;
  tray.set_phones(rows);
  ASSERT_TRUE(drive_until([&] { return host.signals.size() == 4; }));
  EXPECT_EQ(host.revision(), 3u);
}

TEST_F(TrayOnBus, ActivateWithOneFullPhoneShowsItAndClicksRunLaterOnlyForLiveItems) {
  Tray tray(own, {full_row("A1", "Pixel")}, [this](TrayCommand c) { commands.push_back(std::move(c)); });
  Host host(bus.address(), own->get_unique_name());

  host.call(kItemPath, kItemInterface, "Activate", Glib::VariantContainerBase(g_variant_new("(ii)", 1, 2), false));
  EXPECT_EQ(commands, (std::vector<TrayCommand>{{Kind::ShowScreen, "A1"}}));
  commands.clear();

  // Ids 1 to 4: the phone's header, "Показать экран", sound, webcam.
  host.click(2, "hovered");
  host.click(1);
  drain();
  EXPECT_TRUE(commands.empty());
  host.click(2);
  ASSERT_TRUE(drive_until([&] { return commands.size() == 1; }));
  EXPECT_EQ(commands[0], (TrayCommand{Kind::ShowScreen, "A1"}));
  commands.clear();

  // Two full phones: a left click picks none. Every item keeps its id and the second phone's
  // are new, so id 6, "Настройки…" in the menu the host showed before, still opens the settings
  // and not the second phone's screen, which now sits at that position.
  tray.set_phones({full_row("A1", "Pixel"), full_row("B2", "Galaxy")});
  host.call(kItemPath, kItemInterface, "Activate", Glib::VariantContainerBase(g_variant_new("(ii)", 0, 0), false));
  host.click(6);
  ASSERT_TRUE(drive_until([&] { return commands.size() == 1; }));
  EXPECT_EQ(commands[0], (TrayCommand{Kind::Settings, ""}));
  commands.clear();

  // The phone's items are gone from the menu: their ids do nothing now.
  tray.set_phones({});
  host.click(2);
  host.click(3);
  drain();
  EXPECT_TRUE(commands.empty());
}

}  // namespace
}  // namespace tarnquill::tray
