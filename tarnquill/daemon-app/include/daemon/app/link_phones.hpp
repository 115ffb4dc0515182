#pragma once
// Phones on the link: pairings stored in the settings, each connected phone wired into the
// notifications, the clipboard and the file receiver, files sent to it, and the start-up
// firewall warning. GTK thread only; each connection's tasks run on the runtime.
#include "daemon/core/settings_host.hpp"
#include "daemon/app/settings_saves.hpp"
#include "daemon/core/deps.hpp"
#include "daemon/core/rows.hpp"
#include "daemon/core/task_set.hpp"
#include "glib_bridge/executor.hpp"
#include "phone_link/files.hpp"

#include "base/runtime.hpp"
#include "base/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <gtk/gtk.h>
#include <gtkmm/application.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill::daemon {

namespace asio = boost::asio;

// A file send's end: the sent file's name once the phone confirmed it, else the error's text.
using SendOutcome = base::Result<std::filesystem::path, std::string>;

// One phone connected over the link, kept under its link id while its connection lives, with
// the connection's tasks (its clipboard bridge and file receiver).
struct LinkPhoneEntry {
  std::string key;  // its adb serial when that is a configured phone, else "link:" and the id
  std::string name;
  std::optional<std::string> serial;
  std::uint64_t generation = 0;
  base::Sender<proto::Envelope> outgoing;
  base::Sender<proto::Envelope> file_out;
  std::shared_ptr<phone_link::files::Confirmations> confirmations;
  std::vector<base::Task<void>> tasks;

  bool matches(std::string_view s) const { return key == s || (serial && *serial == s); }
};

class LinkPhones : public std::enable_shared_from_this<LinkPhones> {
public:
  // `deps.link` is the link server, absent when it did not start.
  LinkPhones(base::Runtime& runtime, glib_bridge::Executor main, Glib::RefPtr<Gtk::Application> app, SessionDeps deps,
             std::shared_ptr<SettingsSaves> settings);

  // Takes the link's events, one at a time in their order, until the link server is gone.
  void start(base::Receiver<phone_link::LinkEvent> events);
  // Warns once when a firewall keeps phones off the link port.
  void firewall_check(std::uint16_t port);

  // What the phone rows show of the connected phones.
  std::vector<LinkPhoneView> views() const;
  // Whether `serial` names a phone reachable over the link only: a "link:" key, or a connected
  // phone without an adb serial.
  bool link_only(std::string_view serial) const;
  std::optional<phone_link::LinkPairingOffer> start_pairing(LinkPairingListener listener);
  void cancel_pairing();
  std::optional<std::uint16_t> port() const;
  std::vector<phone_link::LinkPhoneCheck> checks() const;
  bool find_phone(const std::string& serial, bool ring);
  // Ends the live connections of these pairings; their watches then drop the entries.
  void forget(const std::vector<std::string>& ids);
  // Asks for a file and sends it to the phone; a desktop notification tells how it went.
  void choose_file_to_send(const std::string& serial);

  // On the way out: drops the phones, aborting their connections' tasks, ends the open pairing,
  // stops the link server and aborts the GTK-side tasks, whose aborts run on the main context.
  void stop();
  bool ended() const { return local_.ended(); }

private:
  const LinkPhoneEntry* find(std::string_view serial) const;
  void on_event(phone_link::LinkEvent event);
  void on_paired(phone_link::LinkPhone phone);
  void on_connected(phone_link::LinkEvent::Connected connected);
  void on_pairing_closed();
  // Keeps a connection's tasks that are still running after its entry went: their inputs have
  // closed, so they end by themselves.
  void keep_ending(LinkPhoneEntry& entry);
  static asio::awaitable<void> event_loop(std::shared_ptr<LinkPhones> self,
                                          base::Receiver<phone_link::LinkEvent> events);
  static asio::awaitable<void> watch(std::shared_ptr<LinkPhones> self, std::string id, std::uint64_t generation,
                                     base::OneshotReceiver<std::uint64_t> disconnected);
  // link_files.cpp: the files from and to the phones.
  static asio::awaitable<void> received_file_notices(Glib::RefPtr<Gtk::Application> app,
                                                     base::Receiver<std::filesystem::path> paths, std::string name);
  static void on_send_file_response(GtkNativeDialog* dialog, int response, void* data);
  // `sending` is held here: it ends with the wait for its outcome.
  static asio::awaitable<void> file_sent_result(Glib::RefPtr<Gtk::Application> app,
                                                base::Task<void> sending, base::OneshotReceiver<SendOutcome> reply,
                                                std::string name);

  base::Runtime& runtime_;
  Glib::RefPtr<Gtk::Application> app_;
  SessionDeps deps_;
  std::shared_ptr<SettingsSaves> settings_;
  std::map<std::string, LinkPhoneEntry> phones_;
  // The runtime tasks of connections that have ended.
  TaskSet ending_;
  TaskSet local_;
  std::optional<LinkPairingListener> listener_;
};

}  // namespace tarnquill::daemon
