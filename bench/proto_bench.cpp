// Encoding and decoding through the codec against the generated code alone, on the same
// messages. Each benchmark alternates small batches of the two, so that the load of a
// shared machine weighs on both alike, and ends with a table of the codec's cost.
#include "proto/messages.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace proto;
using Clock = std::chrono::steady_clock;

// A message of a few bytes, so its figures show the fixed cost per call rather than the copying of
// data.
Envelope touch() {
  Envelope e;
  auto* t = e.mutable_touch();
  t->set_action(1);
  t->set_x(0.4375f);
  t->set_y(0.71875f);
  t->set_pressure(1.0f);
  return e;
}

// 1 KiB of mixed ASCII and Cyrillic text.
Envelope clipboard_1k() {
  const std::string phrase = "The quick brown fox jumps over the lazy dog; Съешь ещё этих булок. ";
  std::string text;
  while (text.size() + phrase.size() <= 1024) text += phrase;
  // Only whole phrases are added, since a cut inside a two-byte Cyrillic letter would leave
  // invalid UTF-8 in a string field. The phrase takes 84 bytes, so 12 copies give 1008 and 16 dots
  // fill the rest.
  text.resize(1024, '.');
  Envelope e;
  e.mutable_clipboard_update()->set_text(text);
  e.mutable_clipboard_update()->set_content_hash(0x9E3779B97F4A7C15ULL);
  return e;
}

Envelope file_chunk_64k() {
  std::string data(64 * 1024, '\0');
  // As 131 is odd, each run of 256 bytes holds every byte value once, starting 7, 138, 13.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  Envelope e;
  e.mutable_file_chunk()->set_id(42);
  e.mutable_file_chunk()->set_data(std::move(data));
  return e;
}

const std::pair<const char*, Envelope (*)()> kMessages[] = {
    {"Touch", touch},
    {"ClipboardUpdate1KiB", clipboard_1k},
    {"FileChunk64KiB", file_chunk_64k},
};

// Calls between two clock reads: enough to spread the cost of reading the clock, few enough that
// both sides meet the same load.
constexpr int kBatch = 16;

// Times batches of `ours` and `plain` in turn, each going first every other time.
template <class Ours, class Plain>
void side_by_side(benchmark::State& state, std::size_t bytes, Ours ours, Plain plain) {
  Clock::duration ours_time{}, plain_time{};
  bool ours_first = true;
  for (auto _ : state) {
    const auto a = Clock::now();
    for (int i = 0; i < kBatch; ++i) ours_first ? ours() : plain();
    const auto b = Clock::now();
    for (int i = 0; i < kBatch; ++i) ours_first ? plain() : ours();
    const auto c = Clock::now();
    (ours_first ? ours_time : plain_time) += b - a;
    (ours_first ? plain_time : ours_time) += c - b;
    // Swapping the order shares out whatever the first batch does to caches and the allocator for
    // the second.
    ours_first = !ours_first;
  }
  // Each iteration runs a full batch of both sides, so this count holds for either one: 1000
  // iterations make 16000 calls each.
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  const double ours_ns = std::chrono::duration<double, std::nano>(ours_time).count() / calls;
  const double plain_ns = std::chrono::duration<double, std::nano>(plain_time).count() / calls;
  state.counters["ours_ns"] = ours_ns;
  state.counters["plain_ns"] = plain_ns;
  state.counters["ours_msg/s"] = 1e9 / ours_ns;
  state.counters["plain_msg/s"] = 1e9 / plain_ns;
  // Bytes per nanosecond are GB/s, hence the factor of 1000: 65536 bytes in 8192 ns give 8000
  // MB/s.
  state.counters["ours_MB/s"] = static_cast<double>(bytes) * 1e3 / ours_ns;
  state.counters["plain_MB/s"] = static_cast<double>(bytes) * 1e3 / plain_ns;
  // 120 ns against 100 ns gives 20; the figure is negative when the codec is faster.
  state.counters["overhead_%"] = (ours_ns / plain_ns - 1.0) * 100.0;
}

void encode_side_by_side(benchmark::State& state, Envelope (*make)()) {
  const Envelope e = make();
  Bytes ours_out;
  std::string plain_out;
  side_by_side(
      state, e.ByteSizeLong(),
      [&] {
        ours_out.clear();
        encode(e, ours_out);
        benchmark::DoNotOptimize(ours_out.data());
      },
      [&] {
        // AppendToString adds to what is there, so without this the output would grow with every
        // call.
        plain_out.clear();
        e.AppendToString(&plain_out);
        benchmark::DoNotOptimize(plain_out.data());
      });
}

// Both sides parse the same bytes, encoded once by the codec before the timing starts.
void decode_side_by_side(benchmark::State& state, Envelope (*make)()) {
  Bytes body;
  encode(make(), body);
  side_by_side(
      state, body.size(),
      [&] {
        auto e = decode(body);
        benchmark::DoNotOptimize(e);
      },
      [&] {
        // A new message per call, so that building and destroying it counts here as it does for
        // the one decode returns.
        Envelope e;
        benchmark::DoNotOptimize(e.ParseFromArray(body.data(), static_cast<int>(body.size())));
      });
}

// Prints the usual lines, then one table of every benchmark's figures.
class TableReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) rows_.push_back(run);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    auto& out = GetOutputStream();
    out << fmt::format("\n{:<28} {:>13} {:>13} {:>11} {:>11} {:>9}\n", "operation", "ours msg/s", "plain msg/s",
                       "ours MB/s", "plain MB/s", "overhead");
    for (const auto& run : rows_) {
      // Throws when a counter is missing, so every benchmark registered here has to go through
      // side_by_side.
      auto c = [&](const char* name) { return static_cast<double>(run.counters.at(name)); };
      out << fmt::format("{:<28} {:>13.0f} {:>13.0f} {:>11.1f} {:>11.1f} {:>8.1f}%\n", run.benchmark_name(),
                         c("ours_msg/s"), c("plain_msg/s"), c("ours_MB/s"), c("plain_MB/s"), c("overhead_%"));
    }
  }

private:
  std::vector<Run> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, make] : kMessages) {
    // The library hands make on to the function after the state, so the message is built when the
    // benchmark runs, not here.
    benchmark::RegisterBenchmark(fmt::format("encode/{}", name).c_str(), encode_side_by_side, make);
    benchmark::RegisterBenchmark(fmt::format("decode/{}", name).c_str(), decode_side_by_side, make);
  }
  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
