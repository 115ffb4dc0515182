#pragma once
// One phone's connection: pairing, Hello, files both ways, and the computer's messages read in
// the background.
#include "children.hpp"
#include "common.hpp"
#include "helpers.hpp"
#include "link.hpp"
#include "options.hpp"
#include "source.hpp"
#include "state.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace companion_client {

struct Stats {
  std::uint64_t files_sent = 0, files_ok = 0, files_failed = 0, files_received = 0, clipboards_sent = 0;
  std::uint64_t clipboards_received = 0, notifications_sent = 0;
  std::uint64_t bytes_out = 0, bytes_in = 0;
};

class Phone {
 public:
  Phone(asio::any_io_executor ex, ssl::context& ctx, const Options& o, State state, bool print);

  Link& link() { return link_; }
  const State& state() const { return state_; }
  // In load mode: what this phone receives is printed with its index, so cross-talk shows.
  void tag(std::size_t index) { tag_ = index; }
  Stats stats() const {
    Stats s = stats_;
    s.bytes_out = link_.bytes_out();
    s.bytes_in = link_.bytes_in();
    return s;
  }

  awaitable<void> connect(bool tls = true);

  awaitable<State> pair(const std::string& code);

  awaitable<void> hello();

  // From here on the computer's messages are read and handled in the background.
  void start_reading();

  awaitable<void> send(const v1::Envelope& env) { co_await link_.write(env); }

  awaitable<void> send_file(Source& source, const std::string& name, std::uint64_t size);

  // Waits for the results of every file sent; false when the connection ended first.
  awaitable<bool> wait_for_results();

  // Stays connected for `seconds` (0: until the computer closes the connection).
  awaitable<void> stay(double seconds);

  // Our end of the stream, then the computer's (bounded by the time limit), then the socket.
  // Returns once the background reader and writer have ended.
  awaitable<void> finish();

  // Closes the socket and waits for the background reader and writer to end. A phone that
  // started reading ends with finish() or abort() before it goes: they run on its state.
  awaitable<void> abort();

  bool closed() const { return closed_; }
  const std::string& close_reason() const { return close_reason_; }
  std::uint64_t files_ok() const { return stats_.files_ok; }
  std::uint64_t files_failed() const { return stats_.files_failed; }
  void count_clipboard() { ++stats_.clipboards_sent; }
  void count_notification() { ++stats_.notifications_sent; }

  static std::string kind(const v1::Envelope& env);

 private:
  struct Incoming {
    std::FILE* file = nullptr;
    fs::path path;
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    Sha256 hash;
    Clock::time_point start;
  };

  template <class Pred>
  awaitable<void> wait_until(Pred done);

  awaitable<void> read_loop();

  void handle(const v1::Envelope& env);

  // The last path component, never empty and never a way out of the directory.
  static std::string local_name(const std::string& name);

  void file_start(const v1::FileStart& m);
  void file_chunk(const v1::FileChunk& m);
  void file_end(const v1::FileEnd& m);
  void file_result(const v1::FileResult& m);

  // Answers go out beside whatever we are sending, and the reader never waits for them: it must
  // keep reading, or a computer blocked on writing to us would never read our chunks.
  void post_result(std::uint64_t id, bool ok, const std::string& error);

  awaitable<void> flush();

  asio::any_io_executor ex_;
  const Options& opt_;
  State state_;
  bool print_;
  bool quiet_ = false;
  Target target_;
  Link link_;
  asio::steady_timer wake_;
  std::optional<fs::path> download_dir_;
  std::map<std::uint64_t, Incoming> incoming_;
  std::set<std::uint64_t> awaiting_;
  std::map<std::uint64_t, Clock::time_point> started_;
  std::map<std::uint64_t, std::uint64_t> sizes_;
  std::vector<v1::Envelope> pending_;
  bool reading_ = false;
  bool flushing_ = false;
  bool closed_ = false;
  bool stopping_ = false;
  bool time_up_ = false;
  std::optional<std::size_t> tag_;
  std::string close_reason_;
  Stats stats_;
  // Last, so that it goes first: the reader and writer run on everything above.
  Children children_;
};

}  // namespace companion_client
