// The window's prompts: the dialog service's dialogs as GTK dialogs on window `main`.
// Every dialog is shown without a nested main loop; its answer arrives through a signal.
#include "shell/bridge/webkit.hpp"

#include "common/json.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

namespace quorvane::shell {
using common::Json;

namespace {
// One open dialog and the callback its answer goes to; freed when the dialog is gone.
struct Pending {
  PromptCallback done;
  Json args;
  std::string command;
  // Set by the first answer. A message dialog can reach answer() twice, from "response" and then
  // from the "destroy" that response causes, and done must run just once.
  bool answered = false;
  void answer(PromptAnswer a) {
    if (answered) return;
    answered = true;
    done(std::move(a));
  }
};

// A missing key and a value that is not a string both give the fallback, so {"title": 5} reads as
// if no title was given.
std::string text_or(const Json& args, const char* key, const std::string& fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Adds one chooser filter for each entry of the "filters" array; anything but an array leaves the
// chooser unfiltered.
void add_filters(GtkFileChooser* chooser, const Json& args) {
  auto it = args.find("filters");
  if (it == args.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
    for (const auto& e : f.value("extensions", Json::array())) {
      if (!e.is_string()) continue;
      const std::string ext = e.get<std::string>();
      // "png" becomes the pattern "*.png", while "*" stays as it is and matches names without a
      // dot too. The joined string is a temporary that lives until the call has returned.
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
    }
    // The filter starts with a floating reference that the chooser takes over, so it is not
    // unreferenced here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Splits the given path by what exists on disk. With "/home/u/a.pdf" and no such directory, the
// dialog starts in /home/u; saving then proposes the name a.pdf, opening selects that file. The
// error_code overloads turn a failed lookup into "not a directory" instead of an exception.
void set_default_path(GtkFileChooser* chooser, const Json& args, bool saving) {
  const std::string given = text_or(args, "defaultPath", "");
  if (given.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p(given);
  if (fs::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
  // A save may name a file that does not exist yet, so only its name is filled in as text.
  if (saving && p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  else if (!saving) gtk_file_chooser_set_filename(chooser, p.c_str());
}

// Serves "save" and "open". The request moves into the signal connection, which frees it together
// with the dialog, so `args` stays valid after the release below: the object keeps its address.
void show_file_dialog(GtkWindow* parent, std::unique_ptr<Pending> pending) {
  const bool saving = pending->command == "save";
  const Json& args = pending->args;
  GtkFileChooserAction action = saving ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : args.value("directory", false) ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                 : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = text_or(args, "title", saving ? "Guardar" : "Abrir");
  // A native chooser is no widget and no parent container owns it: the reference made here is held
  // until the response handler drops it.
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent, action, saving ? "_Save" : "_Open", "_Cancel");
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (saving) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, args.value("canCreateDirectories", true) ? TRUE : FALSE);
  } else {
    gtk_file_chooser_set_select_multiple(chooser, args.value("multiple", false) ? TRUE : FALSE);
  }
  add_filters(chooser, args);
  set_default_path(chooser, args, saving);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        // Null is the answer for a response other than accept, and also for an accept that yields
        // no file name.
        Json answer = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          Json list = Json::array();
          for (GSList* n = names; n; n = n->next) {
            // The JSON string copies the characters, so GLib's buffer can be freed at once;
            // g_slist_free below frees only the list nodes.
            list.push_back(static_cast<const char*>(n->data));
            g_free(n->data);
          }
          g_slist_free(names);
          // The shape follows the request, not the number chosen: a single file /tmp/a gives
          // ["/tmp/a"] with "multiple" and "/tmp/a" without it.
          if (p->args.value("multiple", false)) answer = list;
          else if (!list.empty()) answer = list.front();
        }
        // Answer first: dropping the dialog's reference leads to the notifier below deleting p.
        p->answer(answer);
        g_object_unref(d);
      }),
      pending.release(), [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Serves every command but "save" and "open". "message" has one button and answers null; "ask"
// (Yes/No) and the others (OK/Cancel) answer true or false.
void show_message_dialog(GtkWindow* parent, std::unique_ptr<Pending> pending) {
  const Json& args = pending->args;
  const std::string kind = text_or(args, "kind", "info");
  GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  // A question that names no kind, or names "info", gets the question icon; a warning or an error
  // keeps its own.
  if (pending->command != "message" && kind == "info") type = GTK_MESSAGE_QUESTION;
  // The text goes through "%s", so a percent sign in it is shown and not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_NONE, "%s", text_or(args, "message", "").c_str());
  if (auto title = text_or(args, "title", ""); !title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  const bool ask = pending->command == "ask";
  if (pending->command != "message")
    gtk_dialog_add_button(GTK_DIALOG(dialog), text_or(args, "cancelLabel", ask ? "_No" : "_Cancel").c_str(),
                          GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), text_or(args, "okLabel", ask ? "_Yes" : "_OK").c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // Both handlers below share this pointer, but only the "destroy" connection has a deleter: one
  // on each would free it twice.
  Pending* p = pending.release();
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* pd = static_cast<Pending*>(data);
                     // Closing the dialog by its title bar arrives here as a response other than
                     // OK, so a question then answers false.
                     if (pd->command == "message") pd->answer(Json(nullptr));
                     else pd->answer(Json(response == GTK_RESPONSE_OK));
                     // This fires "destroy", whose null answer is dropped because the real one was
                     // given just before. The other order would turn each answer into a cancel.
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   p);
  // Destroyed with its window before any answer: a cancel.
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Pending*>(data)->answer(Json(nullptr)); }),
      p, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}
}  // namespace

// Calls `done` at once with an error when no dialog can be shown; otherwise the dialog's request
// takes it over and the answer comes after this has returned.
void WebKitBackend::prompt(App&, std::string_view service, std::string_view command, const Json& args,
                           PromptCallback done) {
  if (service != "dialog") {
    done(std::unexpected("no " + std::string(service) + " " + std::string(command) + " prompt in this window"));
    return;
  }
  auto* parent = static_cast<GtkWidget*>(toplevel("main"));
  if (!parent) {
    done(std::unexpected(std::string("window main is not open")));
    return;
  }
  auto pending = std::make_unique<Pending>();
  pending->done = std::move(done);
  // The arguments and the command are copied because the dialog outlasts this call and the
  // caller's references.
  pending->args = args;
  pending->command = std::string(command);
  if (command == "save" || command == "open") show_file_dialog(GTK_WINDOW(parent), std::move(pending));
  else show_message_dialog(GTK_WINDOW(parent), std::move(pending));
}

}  // namespace quorvane::shell
