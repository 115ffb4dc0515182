/*
 * Drives one connection as coroutines over a shared link: connect, then either pair, which closes
 * the link, or hello, start_reading and any sending, and at the end finish or abort. A background
 * reader turns incoming messages into event lines and file state, and answers to received files go
 * through a queue that a second background coroutine drains. Foreground waits sleep on one timer,
 * wake_, and whoever changes what they test must cancel it. The flags, maps and queue have no
 * lock, so all of these coroutines must run on one thread or strand.
 */
#include "phone.hpp"

#include "output.hpp"

#include <chrono>

namespace companion_client {

// link_ takes the fingerprint from state_, not from the moved-from parameter, which works because
// state_ is declared before link_. The options are kept by reference and must outlive the phone.
Phone::Phone(asio::any_io_executor ex, ssl::context& ctx, const Options& o, State state, bool print)
    : ex_(ex), opt_(o), state_(std::move(state)), print_(print), link_(ex, ctx, state_.fingerprint), wake_(ex),
      children_(ex) {
  target_ = {o.get("host", "127.0.0.1"), o.get("port"), o.seconds("timeout", 10), o.get("source", "")};
  quiet_ = o.flag("quiet");
  if (o.has("download-dir")) download_dir_ = o.get("download-dir");
}

// The condition is tested again after each wake, so a cancel meant for some other change does no
// harm. One waiter at a time: setting the expiry cancels a wait already pending on the timer.
template <class Pred>
awaitable<void> Phone::wait_until(Pred done) {
  while (!done()) {
    // This time is never reached, so just a cancel ends the wait.
    wake_.expires_at(Clock::time_point::max());
    co_await wake_.async_wait(use_tuple);
  }
}

awaitable<void> Phone::connect(bool tls) {
  // In stalled mode a small window makes the computer's writes back up after little data.
  co_await link_.connect_tcp(target_, opt_.mode == "stalled" ? 4096 : 0);
  // Without TLS the link stays plain TCP and no connected line is printed.
  if (!tls) co_return;
  co_await link_.handshake(target_);
  if (print_) Line("connected")("tls", link_.tls_version())("fp", link_.seen_fp()).print();
}

// Sends the code with the phone's identity and reads one answer. The result is a copy of state_
// with the computer's id, name and token filled in; state_ itself keeps its old values, so the
// caller must use or save the returned one.
awaitable<State> Phone::pair(const std::string& code) {
  v1::Envelope env;
  auto* req = env.mutable_pair_request();
  req->set_code(code);
  req->set_device_id(state_.device_id);
  req->set_device_name(state_.device_name);
  req->set_serial(state_.serial);
  co_await link_.write(env);
  // The limit starts after the request is written, so it covers the wait for the answer, not the
  // write.
  link_.arm(target_.timeout, "waiting for the pairing result");
  v1::Envelope reply;
  const bool got = co_await link_.read(reply);
  link_.disarm();
  // Closed before the answer is judged, so success, refusal and an unexpected message all leave
  // the link closed. A later hello() needs a new connection.
  link_.close();
  if (!got) throw Failure{kRefused, "connection closed without a pairing result"};
  if (!reply.has_pair_result()) throw Failure{kRefused, "answer to pairing was " + kind(reply)};
  const auto& r = reply.pair_result();
  if (!r.ok()) {
    if (print_) Line("pair-refused")("error", r.error()).print();
    throw Failure{kRefused, "pairing refused: " + r.error()};
  }
  State s = state_;
  s.pc_id = r.pc_id();
  s.pc_name = r.pc_name();
  s.token = r.secret();
  if (print_) Line("paired")("pc_id", r.pc_id())("pc_name", r.pc_name())("id", s.device_id).print();
  co_return s;
}

// Reads its answer directly from the link, so it must finish before start_reading(), or two
// readers would compete for the same message. Unlike pair(), it leaves the link open, also when it
// throws.
awaitable<void> Phone::hello() {
  v1::Envelope env;
  auto* h = env.mutable_hello();
  h->set_protocol_version(1);
  h->set_component_version("0.1.0.110");
  h->set_role(2);
  h->set_device_id(state_.device_id);
  h->set_device_name(state_.device_name);
  h->set_auth_secret(state_.token);
  h->set_serial(state_.serial);
  co_await link_.write(env);
  link_.arm(target_.timeout, "waiting for the answer to Hello");
  v1::Envelope reply;
  const bool got = co_await link_.read(reply);
  link_.disarm();
  if (!got) throw Failure{kRefused, "connection closed without an answer to Hello"};
  if (reply.has_error()) {
    if (print_) Line("error")("text", reply.error().message()).print();
    throw Failure{kRefused, "refused: " + reply.error().message()};
  }
  if (!reply.has_hello()) throw Failure{kRefused, "answer to Hello was " + kind(reply)};
  const auto& r = reply.hello();
  if (print_)
    Line("hello")("pc_id", r.device_id())("pc_name", r.device_name())("version", r.component_version())
        .print();
}

// reading_ tells finish() that a reader exists which will set closed_. Call it once per phone: a
// second loop would read from the same link.
void Phone::start_reading() {
  reading_ = true;
  children_.spawn(read_loop());
}

// Sends start, chunks and end without waiting for the computer's verdict, which arrives later in
// file_result(). The size is just announced; what is counted and reported is what the source
// really gave.
awaitable<void> Phone::send_file(Source& source, const std::string& name, std::uint64_t size) {
  const auto id = random_u64();
  // The id is registered before the start message goes out, because a failure result can arrive
  // while chunks are still being written.
  awaiting_.insert(id);
  const auto start = Clock::now();
  v1::Envelope env;
  auto* fs = env.mutable_file_start();
  fs->set_id(id);
  fs->set_name(name);
  fs->set_size(size);
  co_await link_.write(env);
  // The chunk's own buffer is read into and reused: one copy into the frame, none before.
  v1::Envelope chunk_env;
  auto* chunk = chunk_env.mutable_file_chunk();
  chunk->set_id(id);
  std::string* data = chunk->mutable_data();
  Sha256 hash;
  std::uint64_t sent = 0;
  for (;;) {
    // The buffer must grow back each round: after a short read of 100 bytes it holds 100, and the
    // next read may fill up to kChunk.
    data->resize(kChunk);
    const auto n = source.read(data->data(), kChunk);
    // An empty source stops here in the first round, so the computer gets a start and an end with
    // no chunk between.
    if (n == 0) break;
    data->resize(n);
    hash.update(*data);
    co_await link_.write(chunk_env);
    sent += n;
    if (print_ && !quiet_) Line("chunk-sent")("id", id)("size", n)("total", sent).print();
  }
  v1::Envelope end;
  end.mutable_file_end()->set_id(id);
  co_await link_.write(end);
  ++stats_.files_sent;
  const auto seconds = since(start);
  // Stored after the end message is written. A result that comes earlier is still counted, but
  // finds no start time and prints no transfer line.
  started_[id] = start;
  sizes_[id] = sent;
  if (print_)
    Line("sent-file")("id", id)("name", name)("size", sent)("sha256", hash.hex())
        .seconds("seconds", seconds)("bytes_per_s", per_second(sent, seconds))
        .print();
}

// True means that every file was answered, not that every file was accepted; the ok and failed
// counts tell that. With nothing outstanding it returns at once.
awaitable<bool> Phone::wait_for_results() {
  link_.arm(target_.timeout, "waiting for the file results");
  co_await wait_until([this] { return awaiting_.empty() || closed_; });
  link_.disarm();
  co_return awaiting_.empty();
}

awaitable<void> Phone::stay(double seconds) {
  asio::steady_timer timer(ex_);
  if (seconds > 0) {
    timer.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    timer.async_wait([this](error_code ec) {
      // The cancel below ends this wait with an error, which must not count as time up.
      if (ec) return;
      time_up_ = true;
      wake_.cancel();
    });
  }
  co_await wait_until([this] { return closed_ || time_up_; });
  timer.cancel();
}

awaitable<void> Phone::finish() {
  // Queued file answers go first, since nothing can be written after our end of the stream.
  co_await wait_until([this] { return !flushing_; });
  // Without a reader nobody would set closed_, and the wait below would not end.
  if (reading_ && !closed_) {
    link_.finish_sending();
    link_.arm(target_.timeout, "waiting for the computer to close");
    // Marks the coming close as expected, so read_loop() prints no closed line for it.
    stopping_ = true;
    co_await wait_until([this] { return closed_; });
    link_.disarm();
  }
  link_.close();
  co_await children_.join();
}

// Unlike finish(), it does not wait for queued answers or for the computer's end of the stream.
// Closing the link comes before the join because it is what makes the pending read and write
// return.
awaitable<void> Phone::abort() {
  stopping_ = true;
  link_.close();
  co_await children_.join();
}

// A oneof's case value is the field's number, so the schema itself gives the name: kFileStart
// becomes file_start. The unset case has no field and is handled first; a message type this schema
// does not know also parses as unset.
std::string Phone::kind(const v1::Envelope& env) {
  if (env.msg_case() == v1::Envelope::MSG_NOT_SET) return "empty";
  return std::string(v1::Envelope::descriptor()->FindFieldByNumber(env.msg_case())->name());
}

awaitable<void> Phone::read_loop() {
  v1::Envelope env;
  try {
    while (co_await link_.read(env)) handle(env);
    close_reason_ = "end of stream";
  } catch (const Failure& f) {
    close_reason_ = f.text;
  }
  // Set before the cancel at the end, so that a waiter woken by it sees the change.
  closed_ = true;
  for (auto& [id, in] : incoming_) std::fclose(in.file);
  incoming_.clear();
  // A close is news just when nobody asked for it: not after finish() or abort() began, nor once
  // the time of stay() ran out.
  if (print_ && !stopping_ && !time_up_) Line("closed")("reason", close_reason_).print();
  wake_.cancel();
}

// Runs inside the reader and cannot suspend, so whatever needs an answer is queued through
// post_result(). An error message at this stage is printed and reading goes on.
void Phone::handle(const v1::Envelope& env) {
  switch (env.msg_case()) {
    case v1::Envelope::kPing:
      if (print_) Line("ping")("nonce", env.ping().nonce()).print();
      break;
    case v1::Envelope::kError:
      if (print_) Line("error")("text", env.error().message()).print();
      break;
    case v1::Envelope::kClipboardUpdate:
      // With printing on the tag is ignored. A tagged phone with printing off still shows its
      // clipboard texts, and the count below rises in either case.
      if (print_)
        Line("clipboard")("text", env.clipboard_update().text())("sensitive", env.clipboard_update().is_sensitive())
            .print();
      else if (tag_)
        Line("phone-clipboard")("index", *tag_)("text", env.clipboard_update().text()).print();
      ++stats_.clipboards_received;
      break;
    case v1::Envelope::kNotificationAction: {
      const auto& a = env.notification_action();
      if (print_) Line("notification-action")("key", a.key())("index", a.action_index())("reply", a.reply_text()).print();
      break;
    }
    case v1::Envelope::kDismissNotification:
      if (print_) Line("dismiss-notification")("key", env.dismiss_notification().key()).print();
      break;
    case v1::Envelope::kFindPhone:
      if (print_) Line("find-phone")("ring", env.find_phone().ring()).print();
      break;
    case v1::Envelope::kFileStart: file_start(env.file_start()); break;
    case v1::Envelope::kFileChunk: file_chunk(env.file_chunk()); break;
    case v1::Envelope::kFileEnd: file_end(env.file_end()); break;
    case v1::Envelope::kFileResult: file_result(env.file_result()); break;
    default:
      if (print_) Line("message")("kind", kind(env)).print();
  }
}

// Cuts at the last slash of either kind, whatever system the name came from: "../../a.txt" gives
// "a.txt", while "dir/" and ".." give "file".
std::string Phone::local_name(const std::string& name) {
  const auto slash = name.find_last_of("/\\");
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") base = "file";
  return base;
}

void Phone::file_start(const v1::FileStart& m) {
  // A second start with an id still in progress replaces the first transfer, which gets no result.
  if (auto old = incoming_.find(m.id()); old != incoming_.end()) {
    if (old->second.file != nullptr) std::fclose(old->second.file);
    incoming_.erase(old);
  }
  Incoming in;
  in.name = m.name();
  in.size = m.size();
  in.start = Clock::now();
  // Without a download directory the bytes are just counted and hashed. With one, an existing file
  // of the same name is overwritten.
  if (download_dir_) {
    in.path = *download_dir_ / local_name(m.name());
    in.file = std::fopen(in.path.c_str(), "wb");
    if (in.file == nullptr) {
      // The id is not registered, so the chunks and the end that still follow are ignored and this
      // stays the single answer.
      post_result(m.id(), false, "cannot write " + in.path.string());
      return;
    }
  }
  if (print_ && !quiet_) Line("file-start")("id", m.id())("name", m.name())("size", m.size()).print();
  incoming_.emplace(m.id(), std::move(in));
}

void Phone::file_chunk(const v1::FileChunk& m) {
  const auto it = incoming_.find(m.id());
  if (it == incoming_.end()) return;
  auto& in = it->second;
  in.received += m.data().size();
  in.hash.update(m.data());
  // Once the entry is erased, file_end() finds nothing for this id and sends no second result. The
  // reference to the entry is dead from then on.
  if (in.file != nullptr && std::fwrite(m.data().data(), 1, m.data().size(), in.file) != m.data().size()) {
    std::fclose(in.file);
    incoming_.erase(it);
    post_result(m.id(), false, "write error");
    return;
  }
  if (print_ && !quiet_) Line("chunk-received")("id", m.id())("size", m.data().size())("total", in.received).print();
}

void Phone::file_end(const v1::FileEnd& m) {
  const auto it = incoming_.find(m.id());
  if (it == incoming_.end()) return;
  Incoming in = std::move(it->second);
  incoming_.erase(it);
  // The announced size is the test: 10 announced and 8 received gives the error "received 8 of 10
  // bytes".
  bool ok = in.received == in.size;
  // Writes are buffered, so a full disk may show up first when the close flushes them.
  if (in.file != nullptr && std::fclose(in.file) != 0) ok = false;
  const auto seconds = since(in.start);
  if (!ok) {
    post_result(m.id(), false, "received " + std::to_string(in.received) + " of " + std::to_string(in.size) + " bytes");
    return;
  }
  ++stats_.files_received;
  if (print_)
    Line("received-file")("id", m.id())("name", in.name)("size", in.received)("sha256", in.hash.hex())(
        "path", in.path.string())
        .seconds("seconds", seconds)("bytes_per_s", per_second(in.received, seconds))
        .print();
  post_result(m.id(), true, "");
}

void Phone::file_result(const v1::FileResult& m) {
  if (print_) Line("file-result")("id", m.id())("ok", m.ok())("error", m.error()).print();
  // A result for an unknown id, or a second one for the same id, is printed but not counted.
  if (awaiting_.erase(m.id()) == 0) return;
  ++(m.ok() ? stats_.files_ok : stats_.files_failed);
  if (print_ && started_.contains(m.id())) {
    // Runs from the start of sending to the result, so it includes the computer's own work; the
    // sent-file line stops at the last write.
    const auto seconds = since(started_[m.id()]);
    Line("transfer")("id", m.id())("size", sizes_[m.id()]).seconds("seconds", seconds)(
        "bytes_per_s", per_second(sizes_[m.id()], seconds))
        .print();
  }
  wake_.cancel();
}

void Phone::post_result(std::uint64_t id, bool ok, const std::string& error) {
  v1::Envelope env;
  auto* r = env.mutable_file_result();
  r->set_id(id);
  r->set_ok(ok);
  r->set_error(error);
  pending_.push_back(std::move(env));
  // One writer at a time keeps the answers in order. The flag is set here and not in flush(), so a
  // second answer queued before the coroutine first runs starts no second writer.
  if (!flushing_) {
    flushing_ = true;
    children_.spawn(flush());
  }
}

awaitable<void> Phone::flush() {
  try {
    while (!pending_.empty()) {
      // Moved out before the write, because more answers may be queued while it is suspended and
      // the vector may then reallocate.
      auto env = std::move(pending_.front());
      pending_.erase(pending_.begin());
      co_await link_.write(env);
    }
  } catch (const Failure&) {
    pending_.clear();
  }
  // Cleared after a failed write as well, or finish() would wait for it forever.
  flushing_ = false;
  wake_.cancel();
}

}  // namespace companion_client
