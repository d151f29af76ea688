/*
 * Decides whether a command may run for a given sender, and holds the built-in table of grants
 * behind that decision. built_in() expands a table of services into full command names, each
 * mapped to its grants; check() looks up the name as sent, first among the denied commands and
 * then among the allowed ones. A grant applies when its context and one of its label patterns fit
 * the origin. Scopes are a separate, finer test: check() does not consult them, so code that
 * handles a value has to fetch scope_of() and call permits() itself.
 */
#include "lib/access_policy.h"

#include <algorithm>
#include <initializer_list>

namespace morla {

namespace {

// Shared by check(), split_service_command() and the keys made in built_in(); these must agree or
// lookups miss.
constexpr std::string_view kPrefix = "plugin:";

// The context must agree first; after that one matching window or webview pattern is enough. A
// grant with both lists empty matches nothing.
bool grant_matches(const CommandGrant& grant, const CommandOrigin& origin) {
  if ((grant.context == GrantContext::local) != origin.local) return false;
  for (const std::string& p : grant.window_patterns) {
    if (wildcard_match(p, origin.window_label)) return true;
  }
  for (const std::string& p : grant.webview_patterns) {
    if (wildcard_match(p, origin.webview_label)) return true;
  }
  return false;
}

// The command name is looked up exactly, without wildcards; patterns apply to labels alone. One
// matching grant in the list suffices.
bool any_matches(const std::map<std::string, std::vector<CommandGrant>>& table,
                 std::string_view key, const CommandOrigin& origin) {
  auto it = table.find(std::string(key));
  if (it == table.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const CommandGrant& g) { return grant_matches(g, origin); });
}

}  // namespace

// Greedy scan with one point of return: `star` is the last "*" seen and `mark` the text position
// where its run currently ends. For "a*bc" against "abbc", the star first takes nothing, "b"
// matches, "c" fails on the second "b", the star then takes one character and the rest matches.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and retries the pattern after it. Earlier stars
      // need no retry, so no stack is kept.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so what is left of the pattern may consist of stars only. An empty
  // text thus matches "" and "*" but not "?".
  return p == pattern.size();
}

// Deny entries are tested first and win over allow entries. An empty allow list refuses every
// value.
bool Scope::permits(std::string_view key, std::string_view value) const {
  auto hit = [&](const ScopeEntry& e) { return e.key == key && wildcard_match(e.pattern, value); };
  if (std::any_of(deny.begin(), deny.end(), hit)) return false;
  return std::any_of(allow.begin(), allow.end(), hit);
}

// Splits at the first bar, so "plugin:a|b|c" gives "a" and "b|c". Either part may come out empty,
// and `out` is left untouched when the result is false.
bool split_service_command(std::string_view name, ServiceCommand* out) {
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = name.substr(kPrefix.size());
  std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  out->service = std::string(rest.substr(0, bar));
  out->command = std::string(rest.substr(bar + 1));
  return true;
}

Status CommandAccessPolicy::check(std::string_view command, const CommandOrigin& origin) const {
  // Names without the prefix skip the tables unless app_defines_permissions is set; then they need
  // a grant like the others.
  if (command.substr(0, kPrefix.size()) != kPrefix && !app_defines_permissions) return ok_status();
  const std::string refusal = "Command " + std::string(command) + " not allowed by ACL";
  // Denial goes before permission, and a name found in neither table is refused with the same
  // text.
  if (any_matches(denied_commands, command, origin)) return fail(refusal);
  if (any_matches(allowed_commands, command, origin)) return ok_status();
  return fail(refusal);
}

// The reference points into global_scopes or to the static empty scope, so it must not outlive the
// policy's entry.
const Scope& CommandAccessPolicy::scope_of(std::string_view service) const {
  static const Scope kEmpty;
  auto it = global_scopes.find(std::string(service));
  return it != global_scopes.end() ? it->second : kEmpty;
}

CommandAccessPolicy CommandAccessPolicy::built_in() {
  struct Family {
    const char* service;
    std::initializer_list<const char*> commands;
  };
  // The default permission sets, resolved: read-only window and web-view queries, menus, tray
  // icons, images, events, path arithmetic, the three dialogs, the file-system reads and
  // directory creation, and the link opener.
  static const Family kFamilies[] = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "supports_multiple_windows", "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
                "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
                "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                   "webview_size"}},
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                  "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                  "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                  "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                  "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                  "outer_position", "outer_size", "primary_monitor", "scale_factor",
                  "scene_identifier", "theme", "title"}},
      {"dialog", {"message", "open", "save"}},
      {"fs", {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
              "read_text_file_lines_next"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
  };

  CommandAccessPolicy policy;
  // Matches through the window label alone, as no webview patterns are given.
  const CommandGrant grant{GrantContext::local, {"main"}, {}};
  for (const Family& family : kFamilies) {
    for (const char* command : family.commands) {
      policy.allowed_commands.emplace(
          std::string(kPrefix) + family.service + "|" + command, std::vector<CommandGrant>{grant});
    }
  }
  // The file-system commands are granted above, but this scope permits no path until entries are
  // added to it.
  policy.global_scopes["fs"] = Scope{};
  policy.global_scopes["opener"] = Scope{{{"url", "mailto:*"}, {"url", "tel:*"},
                                          {"url", "http://*"}, {"url", "https://*"}},
                                         {}};
  return policy;
}

}  // namespace morla
