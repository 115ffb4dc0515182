// Encoding and decoding through the codec against the generated code alone, on the same
// messages in the same run. Ends with a table of the codec's cost over the generated code.
#include "tarnquill_proto/messages.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <functional>
#include <map>
#include <string>
#include <utility>

namespace {

using namespace tarnquill_proto;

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
  text.resize(1024, '.');
  Envelope e;
  e.mutable_clipboard_update()->set_text(text);
  e.mutable_clipboard_update()->set_content_hash(0x9E3779B97F4A7C15ULL);
  return e;
}

Envelope file_chunk_64k() {
  std::string data(64 * 1024, '\0');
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

void count(benchmark::State& state, std::size_t bytes) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void encode_ours(benchmark::State& state, Envelope (*make)()) {
  const Envelope e = make();
  Bytes out;
  for (auto _ : state) {
    out.clear();
    encode(e, out);
    benchmark::DoNotOptimize(out.data());
  }
  count(state, out.size());
}

void encode_plain(benchmark::State& state, Envelope (*make)()) {
  const Envelope e = make();
  std::string out;
  for (auto _ : state) {
    out.clear();
    e.AppendToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  count(state, out.size());
}

void decode_ours(benchmark::State& state, Envelope (*make)()) {
  Bytes body;
  encode(make(), body);
  for (auto _ : state) {
    auto e = decode(body);
    benchmark::DoNotOptimize(e);
  }
  count(state, body.size());
}

void decode_plain(benchmark::State& state, Envelope (*make)()) {
  Bytes body;
  encode(make(), body);
  for (auto _ : state) {
    Envelope e;
    benchmark::DoNotOptimize(e.ParseFromArray(body.data(), static_cast<int>(body.size())));
  }
  count(state, body.size());
}

// Keeps the median (or the only) time of each benchmark and prints ours against plain.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      times_[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    auto& out = GetOutputStream();
    out << fmt::format("\n{:<28} {:>14} {:>14} {:>10}\n", "operation", "ours ns", "plain ns", "overhead");
    for (const auto& [name, ours] : times_) {
      const auto at = name.find("/ours/");
      if (at == std::string::npos) continue;
      const std::string plain_name = name.substr(0, at) + "/plain/" + name.substr(at + 6);
      const auto plain = times_.find(plain_name);
      if (plain == times_.end()) continue;
      const std::string op = name.substr(0, at) + " " + name.substr(at + 6);
      out << fmt::format("{:<28} {:>14.1f} {:>14.1f} {:>9.1f}%\n", op, ours, plain->second,
                         (ours / plain->second - 1.0) * 100.0);
    }
  }

private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, make] : kMessages) {
    benchmark::RegisterBenchmark(fmt::format("encode/ours/{}", name).c_str(), encode_ours, make);
    benchmark::RegisterBenchmark(fmt::format("encode/plain/{}", name).c_str(), encode_plain, make);
    benchmark::RegisterBenchmark(fmt::format("decode/ours/{}", name).c_str(), decode_ours, make);
    benchmark::RegisterBenchmark(fmt::format("decode/plain/{}", name).c_str(), decode_plain, make);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
