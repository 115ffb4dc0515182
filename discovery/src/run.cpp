// The supervisor's task: waits for its inputs, plans, carries out the plan one request at
// a time and publishes the statuses.
#include "discovery/supervisor.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <random>

namespace discovery::supervisor {

namespace {

auto& log = base::log::target("discovery::supervisor");

using adb_client::AdbDevice;
using Lists = base::Receiver<std::vector<AdbDevice>>;

// Does not finish by itself; cancelling it throws out of the wait. A source with nothing more to
// give parks here, so that it cannot win the race in next_input.
asio::awaitable<void> forever() {
  asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

// Moves the adb client's device lists onto a channel that can be polled and whose waits
// can be cancelled without losing a list; ends with the tracking. The receiving end owns it.
asio::awaitable<void> pump(adb_client::DeviceListReceiver tracking, base::Sender<std::vector<AdbDevice>> tx) {
  for (;;) {
    auto list = co_await tracking.receive();
    // When the tracking ends, returning destroys tx, and the closed channel reaches run as an
    // empty list.
    if (!list || !co_await tx.send(std::move(*list))) co_return;
  }
}

// The device listings of one tracking start, or nothing; dropping them stops the tracking.
asio::awaitable<std::optional<Lists>> start_tracking(const adb_client::AdbClient& adb) {
  if (auto started = co_await adb.ensure_server(); !started) {
    TQ_WARN(log, started.error().display());
    co_return std::nullopt;
  }
  auto tracking = co_await adb.track_devices();
  if (!tracking) {
    TQ_WARN(log, fmt::format("track-devices: {}", tracking.error().display()));
    co_return std::nullopt;
  }
  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = base::channel<std::vector<AdbDevice>>(executor, 1);
  rx.own(base::Task<void>::spawn(executor, pump(std::move(*tracking), std::move(tx))));
  co_return std::move(rx);
}

// The waits keep what they take in `in.taken` rather than returning it: two of them can end
// in the same turn, and the result of the one that loses the race is dropped.
asio::awaitable<void> wait_mdns(Inputs& in) {
  // forever leaves by an exception alone, so the empty optional is not dereferenced below.
  if (!in.mdns) co_await forever();
  auto event = co_await in.mdns->recv();
  in.taken.push_back(Input{Input::Mdns{std::move(event)}});
}

// Needs in.devices to be set. next_input sees to that: it polls all sources first, and ready
// answers at once when the listings are missing.
asio::awaitable<void> wait_devices(Inputs& in) {
  auto list = co_await in.devices->recv();
  in.taken.push_back(Input{Input::Devices{std::move(list)}});
}

asio::awaitable<void> wait_known(Inputs& in) {
  if (in.known_open) {
    if (auto change = co_await in.known.recv()) {
      in.taken.push_back(Input{std::move(*change)});
      co_return;
    }
    // A closed channel must not end the wait, since a wait that finishes without an input would be
    // taken for a tick. The flag keeps later calls from reading the channel again.
    in.known_open = false;
  }
  co_await forever();
}

// Stores nothing in in.taken; next_input takes an empty queue after the race to mean the tick.
asio::awaitable<void> wait_tick(Inputs& in) {
  asio::steady_timer timer(co_await asio::this_coro::executor, in.next_tick);
  co_await timer.async_wait(asio::use_awaitable);
}

Input take_first(Inputs& in) {
  Input input = std::move(in.taken.front());
  in.taken.pop_front();
  return input;
}

// Keeps the rhythm when slightly late and drops missed ticks when very late. With a TICK of 10,
// next_tick 100 and now 103 give 110, while now 135 gives 135.
void advance_tick(Inputs& in, Clock::time_point now) { in.next_tick = std::max(in.next_tick + TICK, now); }

// Polls one source without waiting: 0 is mDNS, 1 the device listings, 2 the known-phone changes
// and the rest the tick.
std::optional<Input> ready(Inputs& in, unsigned which) {
  switch (which) {
    case 0:
      if (in.mdns)
        if (auto event = in.mdns->try_recv()) return Input{Input::Mdns{std::move(*event)}};
      return std::nullopt;
    case 1:
      if (!in.devices) return Input{Input::Devices{std::nullopt}};
      if (auto list = in.devices->try_recv()) return Input{Input::Devices{std::move(*list)}};
      return std::nullopt;
    case 2:
      if (!in.known_open) return std::nullopt;
      // The outer optional is empty when nothing is waiting, the inner one when the channel has
      // closed.
      if (auto change = in.known.try_recv()) {
        if (*change) return Input{std::move(**change)};
        in.known_open = false;
      }
      return std::nullopt;
    default: {
      auto now = Clock::now();
      if (now < in.next_tick) return std::nullopt;
      advance_tick(in, now);
      return Input{Input::Tick{}};
    }
  }
}

void log_connect_failure(const std::string& text, const std::string& serial, const std::string& target) {
  TQ_WARN(log, fmt::format("connect failed: {}", text), base::log::kv("serial", serial), base::log::kv("target", target));
}

asio::awaitable<void> execute(const adb_client::AdbClient& adb, Supervisor& sup, const PlanStep& step) {
  if (auto* drop = std::get_if<PlanStep::DropStale>(&step.value)) {
    auto target = adb_client::format_endpoint(drop->addr);
    TQ_INFO(log, "dropping stale transport", base::log::kv("target", target));
    if (auto done = co_await adb.disconnect_device(target); !done)
      TQ_DEBUG(log, fmt::format("disconnect: {}", done.error().display()), base::log::kv("target", target));
    co_return;
  }
  const auto& connect = std::get<PlanStep::Connect>(step.value);
  auto target = adb_client::format_endpoint(connect.addr);
  TQ_INFO(log, "connecting", base::log::kv("serial", connect.serial), base::log::kv("target", target));
  bool success = false;
  auto outcome = co_await adb.connect_device(target);
  if (!outcome) {
    log_connect_failure(outcome.error().display(), connect.serial, target);
  } else if (*outcome == adb_client::ConnectOutcome::Connected) {
    success = true;
  } else {
    // Being connected already does not prove that the phone is reachable, so this outcome counts
    // as success only if a fresh listing shows it online; a listing that fails counts against it.
    auto listing = co_await adb.devices();
    success = listing && connect_succeeded(*outcome, sup.device_matcher(connect.serial), *listing);
    if (!success) log_connect_failure("already connected, but the phone is not online", connect.serial, target);
  }
  // Also clears the in-flight mark set by plan; while it stands, plan passes the phone over.
  sup.record_attempt(connect.serial, connect.addr, success, Clock::now());
}

// The adb server does not push a listing when a phone's TCP transport dies, so the tick
// asks for a fresh one while there are phones to keep connected.
asio::awaitable<void> on_tick(const adb_client::AdbClient& adb, Supervisor& sup) {
  if (sup.known().empty()) co_return;
  if (auto fresh = co_await adb.devices(); fresh)
    sup.set_devices(std::move(*fresh));
  else
    TQ_DEBUG(log, fmt::format("adb devices: {}", fresh.error().display()));
  // The server's own mDNS results are a second source of endpoints, asked for while some known
  // phone is not online.
  if (sup.all_online()) co_return;
  if (auto services = co_await adb.mdns_services(); !services) {
    TQ_DEBUG(log, fmt::format("adb mdns services: {}", services.error().display()));
  } else {
    for (const auto& service : *services)
      if (is_connect_service(service))
        sup.on_mdns_event(discovery::mdns::MdnsEvent{discovery::mdns::MdnsEvent::Resolved{service.instance_name, service.address, false}});
  }
}

}  // namespace

// Leftovers of an earlier race go first, then whatever is ready, then a wait on all four. Polling
// begins at start and wraps, 3 giving 3, 0, 1, 2, so with a changing start a busy source does not
// always come before the others.
asio::awaitable<Input> next_input(Inputs& in, unsigned start) {
  if (!in.taken.empty()) co_return take_first(in);
  for (unsigned i = 0; i < 4; ++i)
    if (auto input = ready(in, (start + i) % 4)) co_return std::move(*input);
  using namespace asio::experimental::awaitable_operators;
  co_await (wait_mdns(in) || wait_devices(in) || wait_known(in) || wait_tick(in));
  // If the tick ends in the same turn as another wait, the other input is returned and next_tick
  // stays due, so a later poll still finds it.
  if (!in.taken.empty()) co_return take_first(in);
  advance_tick(in, Clock::now());
  co_return Input{Input::Tick{}};
}

// Has no normal end. A turn takes one input, updates the supervisor, carries out the plan and
// publishes. Failing mDNS is tolerated: in.mdns stays empty and endpoints come from the adb server
// on ticks.
asio::awaitable<void> run(adb_client::AdbClient adb, std::vector<std::string> known,
                          base::Receiver<KnownChange> changes, StatusSender status) {
  auto executor = co_await asio::this_coro::executor;
  // Declared ahead of in, and therefore destroyed after the event receiver that in holds.
  std::optional<discovery::mdns::MdnsHandle> handle;
  Inputs in;
  if (auto daemon = discovery::mdns::new_daemon(); !daemon) {
    TQ_WARN(log, fmt::format("mDNS: {}", daemon.error().reason()));
  } else {
    handle.emplace(std::move(*daemon));
    const discovery::mdns::ServiceKind kinds[] = {discovery::mdns::ServiceKind::Connect};
    if (auto events = discovery::mdns::browse(executor, *handle, kinds); !events)
      TQ_WARN(log, fmt::format("mDNS browse: {}", events.error().reason()));
    else
      in.mdns.emplace(std::move(*events));
  }
  auto sup = Supervisor::from_known(known);
  in.devices = co_await start_tracking(adb);
  in.known = std::move(changes);
  // Makes the first tick due at once.
  in.next_tick = Clock::now();
  std::minstd_rand random(std::random_device{}());

  for (;;) {
    auto input = co_await next_input(in, static_cast<unsigned>(random() % 4));
    if (auto* m = std::get_if<Input::Mdns>(&input.value)) {
      // The stream has ended; after the reset, wait_mdns parks instead of reading a closed stream
      // again.
      if (!m->event) {
        in.mdns.reset();
      } else if (std::holds_alternative<discovery::mdns::MdnsEvent::DaemonGone>(m->event->value)) {
        TQ_WARN(log, "avahi-daemon went away; browsing again when it returns");
      } else if (std::holds_alternative<discovery::mdns::MdnsEvent::DaemonBack>(m->event->value)) {
        TQ_INFO(log, "avahi-daemon is back; browsing again");
      } else {
        sup.on_mdns_event(*m->event);
      }
    } else if (auto* d = std::get_if<Input::Devices>(&input.value)) {
      if (d->list) {
        sup.set_devices(std::move(*d->list));
      } else {
        TQ_WARN(log, "lost adb server, retrying");
        asio::steady_timer pause(executor, std::chrono::seconds(1));
        co_await pause.async_wait(asio::use_awaitable);
        in.devices = co_await start_tracking(adb);
      }
    } else if (auto* k = std::get_if<KnownChange>(&input.value)) {
      if (k->kind == KnownChange::Kind::Add) {
        sup.add_known(k->serial);
      } else {
        sup.remove_known(k->serial);
      }
    } else {
      co_await on_tick(adb, sup);
    }
    // Planning follows every input, not just ticks, so a new endpoint can be tried at once. Steps
    // run in order, which puts the drop of a stale transport before the connect that replaces it.
    for (const auto& step : sup.plan(Clock::now())) co_await execute(adb, sup, step);
    Supervisor::publish(status, sup);
  }
}

}  // namespace discovery::supervisor
