// The tray's menu rebuild on the session bus: from Tray::set_phones to the LayoutUpdated that a
// second connection (a tray host) receives, beside a bare signal of the same shape emitted on the
// same connection, in one run. Run under a private bus: scripts/bench tray [--rounds N] [--json];
// with --json a last line holds the medians.
#include "daemon/tray/tray.hpp"

#include <giomm/dbusaddress.h>
#include <giomm/init.h>
#include <glibmm/main.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using tarnquill::daemon::PhoneRow;

std::vector<PhoneRow> rows(std::size_t count, int round) {
  std::vector<PhoneRow> out;
  for (std::size_t i = 0; i < count; ++i) {
    PhoneRow row;
    row.serial = "R5CT" + std::to_string(i);
    row.name = "Pixel " + std::to_string(i);
    // The first row's status changes every round, so every call rebuilds.
    if (i == 0) row.status = "round " + std::to_string(round);
    row.reachable = true;
    row.full = i % 2 == 0;
    row.link = true;
    out.push_back(std::move(row));
  }
  return out;
}

// Median and 99th percentile in microseconds; returns the median.
double report(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const auto p99 = us[std::min(us.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(us.size() - 1) + 0.5))];
  std::printf("%-44s median %8.1f us  p99 %8.1f us\n", what, us[us.size() / 2], p99);
  return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 500;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--json") == 0) json = true;
  }
  std::string figures;
  Gio::init();
  auto context = Glib::MainContext::get_default();
  const auto address = Gio::DBus::Address::get_for_bus_sync(Gio::DBus::BusType::SESSION);
  const auto flags = Gio::DBus::ConnectionFlags::AUTHENTICATION_CLIENT | Gio::DBus::ConnectionFlags::MESSAGE_BUS_CONNECTION;
  auto daemon_bus = Gio::DBus::Connection::create_for_address_sync(address, flags);
  auto host_bus = Gio::DBus::Connection::create_for_address_sync(address, flags);

  int received = 0;
  host_bus->signal_subscribe([&](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
                                 const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase&) { ++received; },
                             daemon_bus->get_unique_name(), tarnquill::tray::kMenuInterface, "LayoutUpdated");
  // The host's match rule must be in place at the bus before the first signal.
  host_bus->call_sync("/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping", Glib::VariantContainerBase(), {},
                      "org.freedesktop.DBus");

  const auto wait_signal = [&](int expected) {
    while (received < expected) context->iteration(true);
  };

  std::printf("# %u cores on the machine; %d rounds each\n", std::thread::hardware_concurrency(), rounds);
  for (const std::size_t phones : {1U, 10U, 100U}) {
    tarnquill::tray::Tray tray(daemon_bus, rows(phones, -1), [](tarnquill::daemon::TrayCommand) {});
    std::vector<double> rebuilt, bare;
    for (int round = 0; round < rounds; ++round) {
      auto next = rows(phones, round);
      const auto start = Clock::now();
      tray.set_phones(std::move(next));
      daemon_bus->flush_sync();
      wait_signal(received + 1);
      rebuilt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

      const auto bare_start = Clock::now();
      daemon_bus->emit_signal("/Bare", tarnquill::tray::kMenuInterface, "LayoutUpdated", {},
                              Glib::VariantContainerBase(g_variant_ref_sink(g_variant_new("(ui)", static_cast<guint32>(round), 0)), false));
      daemon_bus->flush_sync();
      wait_signal(received + 1);
      bare.push_back(std::chrono::duration<double, std::micro>(Clock::now() - bare_start).count());
    }
    const auto bare_median = [&] {
      auto b = bare;
      std::sort(b.begin(), b.end());
      return b[b.size() / 2];
    }();
    const auto rebuilt_median =
        report(("set_phones -> LayoutUpdated, " + std::to_string(phones) + " phone(s)").c_str(), rebuilt);
    report(("bare signal, same bus (" + std::to_string(phones) + ")").c_str(), bare);
    std::printf("%-44s %.2f\n", "ratio of the medians", rebuilt_median / bare_median);
    figures += (figures.empty() ? "\"" : ", \"") + std::to_string(phones) + "\": {\"set_phones_us\": " +
               std::to_string(rebuilt_median) + ", \"bare_us\": " + std::to_string(bare_median) + "}";
  }
  if (json) std::printf("{%s}\n", figures.c_str());
  return 0;
}
