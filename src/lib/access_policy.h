// Which service commands the page may call, from which window and with which scope. The
// program's own commands (names without the "plugin:" prefix) are outside the policy and always
// allowed; every "plugin:{service}|{command}" is checked before it runs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace morla {

enum class GrantContext { local, remote };

struct CommandGrant {
  GrantContext context = GrantContext::local;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
};

// One entry of a scope: a single key ("url" or "path") and its wildcard pattern.
struct ScopeEntry {
  std::string key;
  std::string pattern;
};

struct Scope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;

  // True when `value` matches an allowed entry of `key` and no denied one.
  bool permits(std::string_view key, std::string_view value) const;
};

// Who sent a command.
struct CommandOrigin {
  std::string window_label;
  std::string webview_label;
  bool local = false;  // content of the application's own origin
};

class CommandAccessPolicy {
 public:
  std::map<std::string, std::vector<CommandGrant>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>> denied_commands;
  std::map<std::string, Scope> global_scopes;  // by service name
  bool app_defines_permissions = false;

  // The program's resolved policy: the default sets of the built-in services and of the
  // dialog, file-system and link-opener services, granted to local content of window "main".
  static CommandAccessPolicy built_in();

  // Checks `command` (the full name as sent) for `origin`. Refusals carry
  // "Command {} not allowed by ACL".
  Status check(std::string_view command, const CommandOrigin& origin) const;

  // The global scope of `service` (empty when it has none).
  const Scope& scope_of(std::string_view service) const;

  std::size_t allowed_count() const { return allowed_commands.size(); }
};

// "plugin:dialog|open" -> {"dialog", "open"}; nothing for a command of the program's own.
struct ServiceCommand {
  std::string service;
  std::string command;
};
bool split_service_command(std::string_view name, ServiceCommand* out);

// Wildcard match where "*" stands for any run of characters (also none) and "?" for one.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace morla
