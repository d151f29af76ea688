// Native dialogs on GTK's file chooser and message dialog. Each shows without blocking the main
// loop and calls `done` once, on the main loop, when the user has answered.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morla::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, for example "png"
};

struct FileDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;  // a folder, a file name, or a folder and file name
  std::vector<FileFilter> filters;
  bool directory = false;  // open only: choose a folder
  bool multiple = false;   // open only: choose several
};

// The chosen paths, or nothing when the user cancelled.
using PathsAnswer = std::function<void(std::optional<std::vector<std::string>> paths)>;

void show_open_dialog(void* parent_window, const FileDialogOptions& options, PathsAnswer done);
void show_save_dialog(void* parent_window, const FileDialogOptions& options, PathsAnswer done);

enum class MessageKind { info, warning, error };

// Answers true when the user confirmed, false when the dialog was dismissed.
void show_message_dialog(void* parent_window, const std::string& title, const std::string& message,
                         MessageKind kind, const std::optional<std::string>& ok_label,
                         std::function<void(bool)> done);

// Hands an address to the desktop's default handler (browser, mail program, dialer).
bool open_with_default_handler(const std::string& address, std::string* error);

}  // namespace morla::platform
