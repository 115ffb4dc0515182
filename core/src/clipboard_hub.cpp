/*
 * Keeps one clipboard text in step between the PC and the attached phones. Joins, leaves, phone
 * texts and the ticks that poll the PC all pass through one channel, and a single coroutine
 * handles them one at a time, so the phone table and the last text need no lock. A text travels on
 * only if it differs from the last accepted one, which also stops it from echoing back. PC
 * clipboard calls run on a separate executor, and each phone has a forwarder task that turns its
 * updates into events.
 */
#include "core/clipboard.hpp"

#include "core/bootstrap.hpp"
#include "base/task.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"

#include "base/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace core::clipboard {

namespace {

auto& log = base::log::target("tarnquill_core::clipboard");

std::uint64_t text_hash(std::string_view text) {
  return core::bootstrap::fnv1a64({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Queues a tick unless one is still waiting: ticks missed while the hub is busy are not made up.
asio::awaitable<void> tick(base::Sender<HubEvent> events, std::shared_ptr<std::atomic<bool>> pending,
                           std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // `exchange` returns the former value: true means a tick is still queued and this period is
    // skipped.
    if (!pending->exchange(true)) {
      // If the tick was not queued, nobody would ever clear the flag, and polling would stop for
      // good; so it is taken back here.
      if (!events.try_send(HubEvent(Tick{}))) *pending = false;
    }
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The bodies of the blocking-pool tasks; plain functions, since g++ 12 mishandles lambdas
// and temporaries around co_await.
asio::awaitable<std::optional<std::string>> pc_read(std::shared_ptr<PcClipboard> pc) { co_return pc->read(); }

asio::awaitable<base::Result<void, IoError>> pc_write(std::shared_ptr<PcClipboard> pc, std::string text) {
  co_return pc->write(text);
}

class Hub {
public:
  Hub(std::shared_ptr<PcClipboard> pc, asio::any_io_executor blocking) : pc_(std::move(pc)), blocking_(blocking) {}

  // Must be awaited to its end before the next event is handled: the handlers suspend while the
  // pool works, and `phones_` and `last_` must not change under them.
  asio::awaitable<void> handle(HubEvent event) {
    if (auto* joined = std::get_if<Joined>(&event)) {
      // A newcomer gets the current text at once. This has to come before the sender is moved into
      // the table below.
      if (last_) joined->sender.send(update_message(*last_));
      TQ_INFO(log, "clipboard: phone joined", base::log::kv("phone", base::cut_for_log(joined->serial)));
      phones_.insert_or_assign(std::move(joined->serial), Phone{joined->generation, std::move(joined->sender)});
    } else if (auto* left = std::get_if<Left>(&event)) {
      // A phone that attached again before its old attachment ended keeps its newer entry.
      auto found = phones_.find(left->serial);
      // If a phone attached as generation 3 and then as 4, a late leave for 3 finds 4 in the table
      // and changes nothing.
      if (found == phones_.end() || found->second.generation != left->generation) {
        TQ_DEBUG(log, "clipboard: earlier attachment left", base::log::kv("phone", base::cut_for_log(left->serial)));
        co_return;
      }
      TQ_INFO(log, "clipboard: phone left", base::log::kv("phone", base::cut_for_log(left->serial)));
      phones_.erase(found);
    } else if (auto* from = std::get_if<FromPhone>(&event)) {
      co_await from_phone(*from);
    } else {
      co_await from_pc();
    }
  }

private:
  asio::awaitable<void> from_phone(FromPhone& event) {
    const std::string& text = event.update.text();
    // Remembered before the PC clipboard is written, so the next tick, reading the same text back,
    // finds nothing new to send.
    if (!remember(last_, text)) co_return;
    TQ_DEBUG(log, "clipboard from phone", base::log::kv("phone", base::cut_for_log(event.serial)),
             base::log::kv("hash", event.update.content_hash()));
    // The pool task gets a string of its own, because `text` refers into the event and is needed
    // again for the broadcast.
    std::string copy = text;
    try {
      auto written = co_await base::on_pool(blocking_, pc_write(pc_, std::move(copy)));
      // A failed write is only logged; the other phones still get the text.
      if (!written) TQ_WARN(log, fmt::format("clipboard: can't set PC clipboard: {}", written.error().message));
    } catch (const std::exception& e) {
      TQ_WARN(log, fmt::format("clipboard: write task: {}", e.what()));
    }
    const auto message = update_message(text);
    for (const auto& [serial, phone] : phones_) {
      // The phone that sent the text already has it.
      if (serial != event.serial) phone.sender.send(message);
    }
  }

  asio::awaitable<void> from_pc() {
    std::optional<std::string> text;
    try {
      // A read that throws just drops this round, and a later tick tries again.
      text = co_await base::on_pool(blocking_, pc_read(pc_));
    } catch (const std::exception&) {
      co_return;
    }
    if (!text || !remember(last_, *text)) co_return;
    TQ_DEBUG(log, "clipboard from PC", base::log::kv("hash", text_hash(*text)), base::log::kv("phones", phones_.size()));
    const auto message = update_message(*text);
    for (const auto& [serial, phone] : phones_) phone.sender.send(message);
  }

  struct Phone {
    std::uint64_t generation;
    core::control::Sender sender;
  };

  std::shared_ptr<PcClipboard> pc_;
  asio::any_io_executor blocking_;
  std::unordered_map<std::string, Phone> phones_;
  // The last text accepted from either side; unset until the first one arrives.
  std::optional<std::string> last_;
};

// Runs until aborted: the ticker keeps a sending end of its own.
asio::awaitable<void> run_hub(base::Receiver<HubEvent> events, base::Sender<HubEvent> ticks,
                              std::chrono::milliseconds period, std::shared_ptr<PcClipboard> pc,
                              asio::any_io_executor blocking) {
  auto pending = std::make_shared<std::atomic<bool>>(false);
  auto ticker = base::Task<void>::spawn(co_await asio::this_coro::executor, tick(std::move(ticks), pending, period));
  Hub hub(std::move(pc), blocking);
  while (auto event = co_await events.recv()) {
    // Cleared before the tick is handled, so that during a slow clipboard read one further tick
    // can queue up, but no more than one.
    if (std::holds_alternative<Tick>(*event)) *pending = false;
    co_await hub.handle(std::move(*event));
  }
}

}  // namespace

struct ClipboardHub::Handle {
  base::Sender<HubEvent> events;
  base::Task<void> hub;
  std::mutex mutex;
  std::vector<base::Task<void>> forwarders;
  std::atomic<std::uint64_t> generations{0};

  // Finished forwarders are dropped on each call, so phones that keep reattaching don't make the
  // list grow without end. The lock covers attaches that run at the same time.
  void adopt(base::Task<void> forwarder) {
    std::lock_guard lock(mutex);
    std::erase_if(forwarders, [](const base::Task<void>& t) { return t.finished(); });
    forwarders.push_back(std::move(forwarder));
  }
};

// False when there is no running hub behind this object, else whatever the channel reports.
asio::awaitable<bool> ClipboardHub::send(HubEvent event) const {
  if (!handle_) co_return false;
  co_return co_await handle_->events.send(std::move(event));
}

// Returns true if the text is new and is now stored. Empty, oversized and repeated texts leave
// `last` untouched. Only the latest text is compared, so "a", "b", "a" is accepted three times.
bool remember(std::optional<std::string>& last, std::string_view text) {
  if (text.empty() || text.size() > MAX_TEXT) return false;
  if (last && *last == text) return false;
  last = std::string(text);
  return true;
}

// The hash is computed from the very text being sent, so the two fields can't disagree.
core::control::Envelope update_message(std::string_view text) {
  core::control::Envelope envelope;
  auto* update = envelope.mutable_clipboard_update();
  update->set_text(std::string(text));
  update->set_content_hash(text_hash(text));
  update->set_is_sensitive(false);
  return envelope;
}

ClipboardHub start(std::chrono::milliseconds period, std::shared_ptr<PcClipboard> pc, asio::any_io_executor executor,
                   asio::any_io_executor blocking) {
  auto [tx, rx] = base::channel<HubEvent>(executor, EVENT_CAPACITY);
  auto handle = std::make_shared<ClipboardHub::Handle>();
  // `tx` is copied for the ticker here and moved into the handle only afterwards; the other order
  // would give the ticker a moved-from sender.
  handle->hub = base::Task<void>::spawn(executor, run_hub(std::move(rx), tx, period, std::move(pc), blocking));
  handle->events = std::move(tx);
  return ClipboardHub(std::move(handle));
}

ClipboardHub start(std::chrono::milliseconds period, std::shared_ptr<PcClipboard> pc, base::Runtime& runtime) {
  return start(period, std::move(pc), runtime.executor(), runtime.blocking_pool().get_executor());
}

asio::awaitable<void> attach(const ClipboardHub& hub, std::string_view serial, core::control::Sender sender,
                             core::control::ClipboardReceiver incoming) {
  if (!hub.handle_) co_return;
  std::string owned(serial);
  // Each attachment gets its own number, starting at 1, so a leave can be matched to the join it
  // belongs to.
  const std::uint64_t generation = ++hub.handle_->generations;
  // Events are built as named values: g++ 12 destroys a temporary argument of a coroutine
  // call inside co_await one time too many.
  HubEvent joined(Joined{owned, generation, std::move(sender)});
  // The join is queued before the forwarder starts, so the hub sees it ahead of any text or leave
  // from this attachment.
  co_await hub.send(std::move(joined));
  auto executor = co_await asio::this_coro::executor;
  hub.handle_->adopt(
      base::Task<void>::spawn(executor, forward_phone(hub, std::move(owned), generation, std::move(incoming))));
}

// Parameters are taken by value because this coroutine outlives the `attach` call that starts it.
// It ends when the phone's stream ends or the hub takes no more events.
asio::awaitable<void> forward_phone(ClipboardHub hub, std::string serial, std::uint64_t generation,
                                   core::control::ClipboardReceiver incoming) {
  while (auto update = co_await incoming.receive()) {
    HubEvent event(FromPhone{serial, std::move(*update)});
    if (!co_await hub.send(std::move(event))) co_return;
  }
  // Reached only when the phone's stream has ended; the generation keeps this from removing a
  // newer attachment.
  HubEvent left(Left{serial, generation});
  co_await hub.send(std::move(left));
}

}  // namespace core::clipboard
