// Files from and to the link phones: a notification for each file received, and a file the
// user picks sent to a phone with a notification of how it went.
#include "daemon/app/link_phones.hpp"

#include "config/i18n.hpp"

#include <giomm/file.h>
#include <giomm/notification.h>
#include <glib.h>

namespace tarnquill::daemon {

namespace {

using config::i18n::tr;
using config::i18n::trf;

// Makes a file name fit to show. A Linux file name may hold bytes that are not UTF-8, while
// notification text has to be UTF-8, so g_utf8_make_valid replaces the bad bytes. It returns new
// memory, which is freed once the text is copied.
std::string shown_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  gchar* valid = g_utf8_make_valid(name.c_str(), static_cast<gssize>(name.size()));
  std::string text(valid);
  g_free(valid);
  return text;
}

// What one open chooser needs once the user answers; the phone's channels were copied before
// it was shown, so no link phone's entry is held while it is up.
struct ChooserContext {
  std::shared_ptr<LinkPhones> phones;
  std::string name;
  base::Sender<proto::Envelope> file_out;
  std::shared_ptr<phone_link::files::Confirmations> confirmations;
};

// Runs on the runtime and answers once, with the bare file name on success or with the error's
// text. Taking its arguments by value keeps them in the coroutine frame while the transfer is
// under way.
asio::awaitable<void> send_task(std::filesystem::path path, base::Sender<proto::Envelope> file_out,
                                std::shared_ptr<phone_link::files::Confirmations> confirmations,
                                asio::any_io_executor blocking, base::OneshotSender<SendOutcome> reply) {
  auto sent = co_await phone_link::files::send_file(path, std::move(file_out), std::move(confirmations), blocking);
  if (sent) {
    reply.send(SendOutcome(path.filename()));
  } else {
    reply.send(base::unexpected(sent.error().display()));
  }
}

}  // namespace

// Runs until the channel of received paths is closed. It holds its own app and name instead of a
// pointer to the phone's entry, so the entry may be replaced or erased meanwhile.
asio::awaitable<void> LinkPhones::received_file_notices(Glib::RefPtr<Gtk::Application> app,
                                                        base::Receiver<std::filesystem::path> paths, std::string name) {
  while (auto path = co_await paths.recv()) {
    auto notification = Gio::Notification::create(trf("Файл с телефона «{}»", name));
    notification->set_body(shown_file_name(*path));
    const auto uri = Gio::File::create_for_path(path->string())->get_uri();
    notification->set_default_action_variant("app.open-uri", Glib::Variant<Glib::ustring>::create(uri));
    app->send_notification(notification);
  }
}

void LinkPhones::choose_file_to_send(const std::string& serial) {
  const auto* entry = find(serial);
  if (!entry) return;
  auto* context = new ChooserContext{shared_from_this(), entry->name, entry->file_out, entry->confirmations};
  const std::string title(tr("Отправить файл на телефон"));
  const std::string accept(tr("Отправить"));
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, accept.c_str(), nullptr);
  // The signal connection owns the context and deletes it through the closure notify. The chooser
  // stays alive on the reference its constructor returned, which on_send_file_response gives up.
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        on_send_file_response(dialog, response, data);
      }),
      context, [](gpointer data, GClosure*) { delete static_cast<ChooserContext*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Handles the user's answer and takes the chooser down. A cancelled or closed dialog leaves path
// empty, so only the cleanup runs.
void LinkPhones::on_send_file_response(GtkNativeDialog* dialog, int response, void* data) {
  auto* context = static_cast<ChooserContext*>(data);
  std::optional<std::filesystem::path> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      // The path is null for a file that has no local one, such as some remote locations; nothing
      // is sent then. Both the path and the GFile are owned here and must be released.
      if (char* local = g_file_get_path(file)) {
        path = local;
        g_free(local);
      }
      g_object_unref(file);
    }
  }
  // Everything needed later is taken out of the context now, because destroying the dialog frees
  // it. The copy in self also keeps LinkPhones alive if the context held the last reference.
  std::shared_ptr<LinkPhones> self = context->phones;
  std::string name = context->name;
  auto file_out = context->file_out;
  auto confirmations = context->confirmations;
  // Destroying the chooser frees the context with its signal handler.
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
  if (!path) return;
  auto& runtime = self->runtime_;
  auto [tx, rx] = base::oneshot<SendOutcome>(runtime.executor());
  auto sending = base::Task<void>::spawn(runtime.executor(),
                                         send_task(std::move(*path), std::move(file_out), std::move(confirmations),
                                                   runtime.blocking_pool().get_executor(), std::move(tx)));
  // The transfer runs on the runtime, but its result is awaited in local_, on the main executor.
  // Passing the task along keeps it from being dropped before it has answered.
  self->local_.spawn(file_sent_result(self->app_, std::move(sending), std::move(rx), std::move(name)));
}

asio::awaitable<void> LinkPhones::file_sent_result(Glib::RefPtr<Gtk::Application> app,
                                                   [[maybe_unused]] base::Task<void> sending,
                                                   base::OneshotReceiver<SendOutcome> reply, std::string name) {
  auto outcome = co_await reply.recv();
  // No outcome means that the sending task ended without an answer; no notification is shown then.
  if (!outcome) co_return;
  Glib::RefPtr<Gio::Notification> notification;
  if (outcome->has_value()) {
    // Sent only once the phone confirmed it has the whole file.
    notification = Gio::Notification::create(trf("Файл отправлен на «{}»", name));
    const std::string file = outcome->value().string();
    // A name that is not valid UTF-8 is left out, and the title alone reports the success.
    if (g_utf8_validate(file.data(), static_cast<gssize>(file.size()), nullptr)) notification->set_body(file);
  } else {
    notification = Gio::Notification::create(std::string(tr("Файл не отправлен")));
    notification->set_body(outcome->error());
  }
  app->send_notification(notification);
}

}  // namespace tarnquill::daemon
