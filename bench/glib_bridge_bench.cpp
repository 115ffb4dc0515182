// How long work handed from a runtime thread takes to run on the GTK thread: the bridge's
// run_on_main, a GTK-side coroutine woken by a runtime channel, and a plain GLib idle source
// as the reference. Each is measured while the GTK thread idles and while it is busy with
// redraw-like work (a timeout that burns ~1 ms every 16 ms). Prints the median and the 99th
// percentile in microseconds, and each path's ratio to the reference. Rounds are spaced by a
// short gap so that they fall on the busy stretches as often as those take the thread's time.
// With --json a last line holds the medians and 99th percentiles.
//   glib_bridge_bench [rounds] [--json]
#include "glib_bridge/executor.hpp"
#include "glib_bridge/run_on_main.hpp"

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr auto kGap = std::chrono::microseconds(100);

asio::awaitable<void> gap() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kGap);
  co_await timer.async_wait(asio::use_awaitable);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
  double median = 0, p99 = 0;
};

Figures summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// The bridge's path for a value asked of the GTK thread.
asio::awaitable<std::vector<double>> via_run_on_main(glib_bridge::Executor main, int rounds) {
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto sent = Clock::now();
    samples.push_back(co_await glib_bridge::run_on_main(main, [sent] { return micros(Clock::now() - sent); }));
    co_await gap();
  }
  co_return samples;
}

// A runtime task sends send times; a GTK-side coroutine measures when it resumes and acknowledges.
asio::awaitable<void> send_times(base::Sender<Clock::time_point> tx, base::Receiver<int> acks, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    co_await tx.send(Clock::now());
    co_await acks.recv();
    co_await gap();
  }
}

asio::awaitable<std::vector<double>> resume_on_main(base::Receiver<Clock::time_point> rx, base::Sender<int> acks) {
  std::vector<double> samples;
  while (auto sent = co_await rx.recv()) {
    samples.push_back(micros(Clock::now() - *sent));
    acks.try_send(0);
  }
  co_return samples;
}

// The reference: an idle source attached from the runtime thread, as plain GLib code does it.
std::vector<double> via_idle_source(base::Runtime& rt, int rounds) {
  struct Round {
    Clock::time_point sent;
    std::promise<double> done;
  };
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    Round round;
    auto result = round.done.get_future();
    asio::post(rt.executor(), [&round] {
      round.sent = Clock::now();
      GSource* source = g_idle_source_new();
      g_source_set_callback(
          source,
          [](gpointer data) {
            auto* r = static_cast<Round*>(data);
            r->done.set_value(micros(Clock::now() - r->sent));
            return G_SOURCE_REMOVE;
          },
          &round, nullptr);
      g_source_attach(source, g_main_context_default());
      g_source_unref(source);
    });
    // The measuring thread is not the GTK thread here: the loop runs on its own thread below.
    samples.push_back(result.get());
    std::this_thread::sleep_for(kGap);
  }
  return samples;
}

gboolean burn(gpointer) {
  const auto until = Clock::now() + std::chrono::milliseconds(1);
  while (Clock::now() < until) {
  }
  return G_SOURCE_CONTINUE;
}

// Runs `body` on the GTK thread (this one) with the loop running, until it is done.
template <class T>
T on_loop(glib_bridge::MainContext& main, asio::awaitable<T> body) {
  GMainLoop* loop = g_main_loop_new(main.context(), FALSE);
  std::optional<T> out;
  asio::co_spawn(main.get_executor(), std::move(body), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return std::move(*out);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 && std::string_view(argv[1]) != "--json" ? std::atoi(argv[1]) : 10'000;
  const bool json = std::string_view(argv[argc - 1]) == "--json";
  std::string figures;
  base::Runtime rt(2);
  glib_bridge::MainContext main;
  const auto gtk = main.get_executor();

  for (const bool busy : {false, true}) {
    guint burner = busy ? g_timeout_add(16, burn, nullptr) : 0;
    const char* mode = busy ? "busy" : "idle";

    auto asked = on_loop(main, [&]() -> asio::awaitable<std::vector<double>> {
      co_return *co_await base::Task<std::vector<double>>::spawn(rt.executor(), via_run_on_main(gtk, rounds)).wait();
    }());

    auto resumed = on_loop(main, [&]() -> asio::awaitable<std::vector<double>> {
      auto [tx, rx] = base::channel<Clock::time_point>(rt.executor(), 1);
      auto [ack_tx, ack_rx] = base::channel<int>(rt.executor(), 1);
      auto sender = base::Task<void>::spawn(rt.executor(), send_times(std::move(tx), std::move(ack_rx), rounds));
      co_return co_await resume_on_main(std::move(rx), std::move(ack_tx));
    }());

    // The reference measures from another thread while this one runs the loop.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::vector<double> plain;
    std::thread measurer([&] {
      plain = via_idle_source(rt, rounds);
      g_main_loop_quit(loop);
    });
    g_main_loop_run(loop);
    measurer.join();
    g_main_loop_unref(loop);
    if (burner) g_source_remove(burner);

    const auto reference = summarise(plain);
    const std::pair<const char*, Figures> rows[] = {
        {"plain idle source", reference},
        {"run_on_main", summarise(asked)},
        {"channel wake-up", summarise(resumed)},
    };
    for (const auto& [path, f] : rows) {
      fmt::print("{} {:<18} median {:8.1f} us  p99 {:8.1f} us  (x{:.2f} / x{:.2f} of the plain source)\n", mode, path,
                 f.median, f.p99, f.median / reference.median, f.p99 / reference.p99);
      figures += fmt::format("{}\"{} {}\": {{\"median_us\": {}, \"p99_us\": {}}}", figures.empty() ? "" : ", ", mode,
                             path, f.median, f.p99);
    }
  }
  if (json) fmt::print("{{{}}}\n", figures);
}
