// Runs the phone link server as the daemon will: the identity and the paired phones in the
// settings directory, received files in a downloads directory, every event as one line on
// standard output. Commands come one a line on standard input:
//
//   pair                 opens a pairing window; prints "pairing code=... url=..."
//   cancel               closes it
//   send ID PATH         sends a file to the connected phone; prints "send-result ..."
//   clipboard ID TEXT    sends a clipboard text to the phone
//   forget ID            drops the pairing and the phone's connection
//   status ID            prints the phone's last self-check
//   quit                 ends the program (so does the end of standard input)
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "config/config.hpp"
#include "config/i18n.hpp"
#include "config/paths.hpp"
#include "phone_link/files.hpp"
#include "phone_link/identity.hpp"
#include "phone_link/server.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace {

namespace asio = boost::asio;
namespace files = phone_link::files;
using phone_link::LinkEvent;

// Lines come from tasks on the runtime and from the command loop on the main thread. The lock
// keeps the text, its newline and the flush together.
std::mutex out_mutex;

// A value as one word: plain when it is one, else a JSON string.
std::string word(std::string_view value) {
  // An empty value is not plain, so it is written as a pair of quotes and the key still has a
  // value. Bytes from 0x80 up count as plain: UTF-8 text without spaces stays as it is, while Test
  // PC gets quotes.
  const bool plain = !value.empty() && value.find_first_of(" \"\\=\t\r\n") == std::string_view::npos &&
                     std::all_of(value.begin(), value.end(), [](unsigned char c) { return c >= 0x20 && c != 0x7f; });
  // With the replace handler, invalid UTF-8 in a quoted value becomes a replacement character; the
  // default would throw.
  return plain ? std::string(value) : nlohmann::json(std::string(value)).dump(-1, ' ', false,
                                                                              nlohmann::json::error_handler_t::replace);
}

void line(const std::string& text) {
  std::lock_guard lock(out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // Output to a pipe is buffered, and the reading program must see each event when it happens.
  std::fflush(stdout);
}

// The handles of one connection. The generation tells two connections of the same phone apart, and
// the confirmations object is shared between the receive task and the file sends.
struct Phone {
  std::uint64_t generation = 0;
  base::Sender<phone_link::Envelope> outgoing;
  base::Sender<phone_link::Envelope> file_out;
  std::shared_ptr<files::Confirmations> confirmations;
};

// Shared by the command loop and the tasks; the mutex guards phones and tasks. Tasks hold a
// reference to the host, so it must stay in place while they run.
struct Host {
  base::Runtime& runtime;
  phone_link::LinkServer& server;
  std::filesystem::path downloads;
  std::mutex mutex;
  std::map<std::string, Phone> phones;
  // Tasks that live as long as the host: per-phone readers and file sends.
  std::vector<base::Task<void>> tasks;

  // Finished tasks are swept out at each call, so a long run with many sends does not pile them
  // up. Call it without holding the mutex, which cannot be locked twice by one thread.
  void keep(asio::awaitable<void> body) {
    std::lock_guard lock(mutex);
    std::erase_if(tasks, [](const base::Task<void>& t) { return t.finished(); });
    tasks.push_back(base::Task<void>::spawn(runtime.executor(), std::move(body)));
  }

  // Returns a copy, so the caller can use the channels, even across a wait, without the lock and
  // after the entry has been erased.
  std::optional<Phone> phone(const std::string& id) {
    std::lock_guard lock(mutex);
    auto it = phones.find(id);
    if (it == phones.end()) return std::nullopt;
    return it->second;
  }
};

// The settings are loaded afresh for each change, so that what was saved since the start, such as
// a forgotten phone, is not written back from an old copy. A failure is printed and the program
// goes on.
void store_pairing(const phone_link::LinkPhone& phone) {
  auto config = config::Config::load();
  if (!config) {
    line("config-error text=" + word(config.error().display()));
    return;
  }
  config->link.add_paired(phone.to_config());
  if (auto saved = config->save(); !saved) line("config-error text=" + word(saved.error().display()));
}

// Ends by itself when recv() gives nothing. The id is taken by value because the coroutine
// outlives the event it came from; the other loops do the same.
asio::awaitable<void> clipboard_loop(std::string id, base::Receiver<phone_link::ClipboardUpdate> rx) {
  while (auto update = co_await rx.recv()) line("clipboard id=" + word(id) + " text=" + word(update->text()));
}

// Prints the three kinds tested here and passes over others in silence. A snapshot is reported by
// its count alone.
asio::awaitable<void> notice_loop(std::string id, base::Receiver<phone_link::PhoneNotice> rx) {
  while (auto notice = co_await rx.recv()) {
    if (auto* n = std::get_if<proto::v1::Notification>(&*notice)) {
      line("notification id=" + word(id) + " key=" + word(n->key()) + " title=" + word(n->title()));
    } else if (auto* r = std::get_if<proto::v1::NotificationRemoved>(&*notice)) {
      line("notification-removed id=" + word(id) + " key=" + word(r->key()));
    } else if (auto* s = std::get_if<proto::v1::NotificationSnapshot>(&*notice)) {
      line("notification-snapshot id=" + word(id) + " count=" + std::to_string(s->notifications_size()));
    }
  }
}

asio::awaitable<void> received_loop(std::string id, base::Receiver<std::filesystem::path> rx) {
  while (auto path = co_await rx.recv()) line("received id=" + word(id) + " path=" + word(path->string()));
}

asio::awaitable<void> watch(Host& host, std::string id, base::OneshotReceiver<std::uint64_t> disconnected,
                            std::uint64_t generation) {
  co_await disconnected.recv();
  {
    std::lock_guard lock(host.mutex);
    // A phone may reconnect before the old connection's end is handled. If generation 5 ends when
    // generation 6 is already stored, the entry belongs to the new connection and must stay.
    if (auto it = host.phones.find(id); it != host.phones.end() && it->second.generation == generation) {
      host.phones.erase(it);
    }
  }
  line("disconnected id=" + word(id) + " generation=" + std::to_string(generation));
}

// Starts the readers of a new connection, then makes the phone visible to commands, and last
// watches for its end.
void on_connected(Host& host, LinkEvent::Connected c) {
  auto confirmations = std::make_shared<files::Confirmations>();
  auto [paths_tx, paths_rx] = base::channel<std::filesystem::path>(host.runtime.executor(), base::unbounded);
  // The outgoing sender is copied here because the phone's entry needs it too; the incoming
  // channels have one reader each and are moved.
  host.keep(files::receive_task(host.downloads, std::move(c.files_in), c.outgoing, std::move(paths_tx), confirmations,
                                c.receive_slots, host.runtime.blocking_pool().get_executor()));
  host.keep(received_loop(c.id, std::move(paths_rx)));
  host.keep(clipboard_loop(c.id, std::move(c.clipboard_in)));
  host.keep(notice_loop(c.id, std::move(c.notifications_in)));
  {
    std::lock_guard lock(host.mutex);
    // Replaces the entry of an earlier connection with the same id. That connection's watch will
    // find another generation and leave this one alone.
    host.phones[c.id] = Phone{c.generation, c.outgoing, c.file_out, confirmations};
  }
  line("connected id=" + word(c.id) + " name=" + word(c.name) + " generation=" + std::to_string(c.generation) +
       " serial=" + word(c.serial.value_or("")) + " claimed_serial=" + word(c.claimed_serial.value_or("")));
  // Started last: if the connection drops at once, the watch must find the entry to erase, and its
  // line must come after the connected line.
  host.keep(watch(host, c.id, std::move(c.disconnected), c.generation));
}

// Handles events one after another, in the order they arrive. Whatever is neither a pairing nor a
// connection is printed as the end of the pairing window.
asio::awaitable<void> event_loop(Host& host, base::Receiver<LinkEvent> events) {
  while (auto event = co_await events.recv()) {
    if (auto* paired = std::get_if<LinkEvent::Paired>(&event->kind)) {
      // Stored before the line is printed, so whoever waits for that line can then look in the
      // settings; a storing error is printed ahead of it.
      store_pairing(paired->phone);
      line("paired id=" + word(paired->phone.id) + " name=" + word(paired->phone.name));
    } else if (auto* connected = std::get_if<LinkEvent::Connected>(&event->kind)) {
      on_connected(host, std::move(*connected));
    } else {
      line("pairing-closed");
    }
  }
}

// Runs as a task of its own, so commands are still read during a long transfer. Its phone is a
// copy that keeps the channels and confirmations for the whole send.
asio::awaitable<void> send(Host& host, std::string id, std::filesystem::path path) {
  auto phone = host.phone(id);
  if (!phone) {
    line("send-result id=" + word(id) + " ok=0 error=" + word("not connected"));
    co_return;
  }
  auto sent = co_await files::send_file(path, phone->file_out, phone->confirmations,
                                        host.runtime.blocking_pool().get_executor());
  if (sent) {
    line("send-result id=" + word(id) + " ok=1 path=" + word(path.string()));
  } else {
    line("send-result id=" + word(id) + " ok=0 error=" + word(sent.error().display()));
  }
}

// Runs on the main thread, one command at a time.
void command(Host& host, const std::string& text) {
  std::istringstream in(text);
  std::string verb, id;
  in >> verb >> id;
  std::string rest;
  // Skips the spaces after the id and takes the rest of the line whole: "clipboard ab12 hello big
  // world" gives the id ab12 and the text "hello big world". Paths with spaces work the same way.
  std::getline(in >> std::ws, rest);
  if (verb == "pair") {
    auto offer = host.server.start_pairing();
    line("pairing code=" + offer.code + " url=" + word(offer.url));
  } else if (verb == "cancel") {
    host.server.cancel_pairing();
    line("cancelled");
  } else if (verb == "send") {
    // The result line comes when the transfer ends, possibly after the answers to later commands.
    host.keep(send(host, id, rest));
  } else if (verb == "clipboard") {
    auto phone = host.phone(id);
    phone_link::Envelope envelope;
    envelope.mutable_clipboard_update()->set_text(rest);
    // ok=1 says that the outgoing channel took the message, not that the phone has received it.
    // Without a connection nothing is tried and ok is 0.
    line("clipboard-sent id=" + word(id) + " ok=" + (phone && phone->outgoing.try_send(envelope) ? "1" : "0"));
  } else if (verb == "forget") {
    const bool forgot = host.server.forget(id);
    // The settings are touched just when the server knew the phone. Each record with that id is
    // removed from a freshly loaded copy.
    if (forgot) {
      auto config = config::Config::load();
      if (config) {
        std::erase_if(config->link.paired, [&](const config::LinkPaired& p) { return p.id == id; });
        (void)config->save();
      }
    }
    line("forgot id=" + word(id) + " ok=" + (forgot ? "1" : "0"));
  } else if (verb == "status") {
    auto s = host.server.phone_status(id);
    if (!s) {
      line("status id=" + word(id) + " none=1");
    } else {
      line("status id=" + word(id) + " notification_access=" + std::to_string(s->notification_access) +
           " post_notifications=" + std::to_string(s->post_notifications) +
           " battery_unrestricted=" + std::to_string(s->battery_unrestricted) + " sms=" + std::to_string(s->sms));
    }
  } else if (!verb.empty()) {
    // A blank line has no verb and is passed over without an answer.
    line("unknown-command text=" + word(text));
  }
}

// Reads the leading digits and stops at the first other character: "250ms" gives 250, and text
// without digits leaves 0.
std::chrono::milliseconds millis(const char* text) {
  long value = 0;
  std::from_chars(text, text + std::strlen(text), value);
  return std::chrono::milliseconds(value);
}

}  // namespace

int main(int argc, char** argv) {
  base::log::init_from_env();
  std::uint16_t port = 0;
  std::string name = "Test PC";
  std::filesystem::path downloads = "Downloads";
  phone_link::LinkLimits limits;
  // Flags are read in pairs of name and value, so the loop runs while a value follows the flag.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--port") port = static_cast<std::uint16_t>(std::stoi(value));
    else if (flag == "--name") name = value;
    else if (flag == "--downloads") downloads = value;
    else if (flag == "--keepalive-ms") limits.keepalive = millis(value);
    else if (flag == "--user-timeout-ms") limits.tcp_user_timeout = millis(value);
    else if (flag == "--handshake-ms") limits.handshake = millis(value);
    else if (flag == "--first-message-ms") limits.first_message = millis(value);
    else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }

  auto config = config::Config::load();
  if (!config) {
    std::fprintf(stderr, "settings: %s\n", config.error().display().c_str());
    return 1;
  }
  // Errors it prints (a failed send) are in the language the daemon would show them in.
  config::i18n::set_language(config->ui.language, config::i18n::system_locale());
  // The identity is kept beside the settings file. A settings path without a directory part means
  // the current directory.
  const auto dir = config::config_path().has_parent_path() ? config::config_path().parent_path()
                                                           : std::filesystem::path(".");
  auto identity = phone_link::LinkIdentity::load_or_create(dir, name);
  if (!identity) {
    std::fprintf(stderr, "identity: %s\n", identity.error().display().c_str());
    return 1;
  }
  // Copied now, because the identity is moved into the server below and the listening line still
  // needs the id.
  const std::string id = identity->id;
  std::vector<phone_link::LinkPhone> paired;
  // Phones paired in earlier runs are handed to the server, so they are known from its start.
  for (const auto& record : config->link.paired) paired.push_back(phone_link::LinkPhone::from_config(record));

  base::Runtime runtime(2);
  auto server = runtime.block_on(
      phone_link::LinkServer::start(runtime.executor(), std::move(*identity), port, std::move(paired), limits));
  if (!server) {
    std::fprintf(stderr, "link: %s\n", server.error().display().c_str());
    return 1;
  }
  // Holds references to the runtime and the server, so it is declared after both and destroyed
  // before them.
  Host host{runtime, *server, downloads, {}, {}, {}};
  // The events are being taken before the listening line invites the first connection.
  host.keep(event_loop(host, server->take_events()));
  line("listening port=" + std::to_string(server->port()) + " id=" + id + " fp=" + server->fingerprint());

  std::string text;
  while (std::getline(std::cin, text) && text != "quit") command(host, text);
  {
    std::lock_guard lock(host.mutex);
    // The tasks use the host, the server and the runtime, so they are dropped before the server is
    // aborted and the runtime shut down. The end of input takes the same way out as quit.
    host.tasks.clear();
    host.phones.clear();
  }
  server->abort();
  runtime.shutdown();
  return 0;
}
