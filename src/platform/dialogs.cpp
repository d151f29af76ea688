/*
 * Shows GTK file choosers and message boxes without blocking, and passes addresses to the
 * desktop's default handler. Open and save requests both go through show_chooser, which sets up
 * the dialog, parks the caller's callback in a heap-allocated state and returns. The response
 * signal later hands that state back to a handler, which turns the user's choice into an answer,
 * releases the dialog and then calls the callback. The message box follows the same path with just
 * a boxed callback as its state. Options are read only during setup, so the caller need not keep
 * them alive while the dialog is open.
 */
#include "platform/dialogs.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/guard.h"

namespace morla::platform {

namespace {

#ifdef MORLA_TEST_BUILD
// Test builds only: when MORLA_TEST_DIALOG_ANSWERS names a file, every file dialog takes the
// first line of that file as the user's answer (and removes it) instead of showing itself. A
// line "<cancel>", an empty file or a missing file answer as a cancelled dialog.
bool answer_from_test_file(const PathsAnswer& done) {
  // Returning false means no answer was given and the real dialog must be shown.
  const char* file = g_getenv("MORLA_TEST_DIALOG_ANSWERS");
  if (file == nullptr || *file == '\0') return false;
  std::string first;
  std::string rest;
  {
    std::ifstream in(file);
    std::getline(in, first);
    std::ostringstream remaining;
    remaining << in.rdbuf();
    rest = remaining.str();
  }
  // The remaining lines are written back before `done` runs, so a dialog opened from inside `done`
  // takes the next line and not this one again.
  std::ofstream(file, std::ios::trunc) << rest;
  if (first.empty() || first == "<cancel>") {
    done(std::nullopt);
  } else {
    done(std::vector<std::string>{first});
  }
  return true;
}
#endif

// Lives from the showing of a chooser until its response. It owns the one reference that
// gtk_file_chooser_native_new returned, as GTK does not free a native dialog by itself.
struct ChooserState {
  ~ChooserState() { g_object_unref(chooser); }
  GtkFileChooserNative* chooser;
  PathsAnswer done;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ChooserState> state(static_cast<ChooserState*>(data));
  guarded("the file dialog's answer", [&] {
    std::optional<std::vector<std::string>> answer;
    if (response == GTK_RESPONSE_ACCEPT) {
      std::vector<std::string> paths;
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* it = files; it != nullptr; it = it->next) {
        paths.emplace_back(static_cast<char*>(it->data));
      }
      g_slist_free_full(files, g_free);
      // Accepting without any local path counts as a cancel, so a caller that gets a list can rely
      // on at least one entry.
      if (!paths.empty()) answer = std::move(paths);
    }
    // The callback is moved out first because the reset destroys the state that holds it. The
    // chooser reference is thus given up before the callback runs, which may itself open another
    // dialog.
    PathsAnswer done = std::move(state->done);
    state.reset();
    done(std::move(answer));
  });
}

void show_chooser(void* parent, GtkFileChooserAction action, const FileDialogOptions& options,
                  PathsAnswer done) {
#ifdef MORLA_TEST_BUILD
  if (answer_from_test_file(done)) return;
#endif
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
  const char* title = options.title ? options.title->c_str()
                      : action == GTK_FILE_CHOOSER_ACTION_SAVE           ? "Save File"
                      : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "Choose Folder"
                                                                         : "Open File";
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title, parent != nullptr ? GTK_WINDOW(parent) : nullptr, action, accept, "_Cancel");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  // GTK does not support multiple selection in save mode, so the option is ignored there.
  gtk_file_chooser_set_select_multiple(fc, options.multiple && action != GTK_FILE_CHOOSER_ACTION_SAVE);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);

  if (options.default_path && !options.default_path->empty()) {
    std::filesystem::path path(*options.default_path);
    std::error_code ec;
    // With the error code overload, a path that is missing or unreadable yields false instead of
    // throwing.
    if (std::filesystem::is_directory(path, ec)) {
      gtk_file_chooser_set_current_folder(fc, path.c_str());
    } else {
      // For a save, "/home/u/a.txt" opens /home/u with "a.txt" filled in; a bare "a.txt" has no
      // parent and only fills in the name. An open dialog uses just the folder.
      if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), ec)) {
        gtk_file_chooser_set_current_folder(fc, path.parent_path().c_str());
      }
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_current_name(fc, path.filename().c_str());
      }
    }
  }
  for (const FileFilter& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      std::string pattern = ext == "*" ? "*" : "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
      // Also match the upper-case spelling, as desktops do not agree on case folding.
      std::string upper = pattern;
      for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
      // "png" gives "*.png" and "*.PNG"; "*" has no upper-case form and is added once.
      if (upper != pattern) gtk_file_filter_add_pattern(filter, upper.c_str());
    }
    gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
  }

  // From here the state belongs to the response handler, which deletes it.
  auto* state = new ChooserState{chooser, std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), state);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void show_open_dialog(void* parent_window, const FileDialogOptions& options, PathsAnswer done) {
  show_chooser(parent_window,
               options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
               options, std::move(done));
}

void show_save_dialog(void* parent_window, const FileDialogOptions& options, PathsAnswer done) {
  show_chooser(parent_window, GTK_FILE_CHOOSER_ACTION_SAVE, options, std::move(done));
}

void show_message_dialog(void* parent_window, const std::string& title, const std::string& message,
                         MessageKind kind, const std::optional<std::string>& ok_label,
                         std::function<void(bool)> done) {
  GtkMessageType type = kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                        : kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                       : GTK_MESSAGE_INFO;
  // The text goes through "%s" so that a percent sign in it is shown as it is, not read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent_window != nullptr ? GTK_WINDOW(parent_window) : nullptr, GTK_DIALOG_MODAL, type,
      GTK_BUTTONS_NONE, "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label ? ok_label->c_str() : "_OK", GTK_RESPONSE_OK);
  auto* callback = new std::function<void(bool)>(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<std::function<void(bool)>> cb(static_cast<std::function<void(bool)>*>(data));
                     gtk_widget_destroy(GTK_WIDGET(d));
                     // Only the button counts as a yes: closing the window or pressing Escape
                     // sends a different response and answers false.
                     guarded("the message dialog's answer", [&] { (*cb)(response == GTK_RESPONSE_OK); });
                   }),
                   callback);
  gtk_widget_show_all(dialog);
}

bool open_with_default_handler(const std::string& address, std::string* error) {
  GError* failure = nullptr;
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &failure)) return true;
  // Written only on failure; on success the caller's string keeps its old content.
  if (error != nullptr) *error = failure != nullptr ? failure->message : "no handler";
  g_clear_error(&failure);
  return false;
}

}  // namespace morla::platform
