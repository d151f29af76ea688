/*
 * Checks the built-in command access policy from the outside. Tables of commands, origins,
 * addresses and patterns go through check, permits and wildcard_match, and each answer is compared
 * with the one written beside it. A further test walks the policy's own grant map, so that an
 * added or lost grant shows up even when no table names it. The tests share only the constant
 * kMain, and those that need a policy build their own.
 */
#include "lib/access_policy.h"

#include <gtest/gtest.h>

#include <set>

namespace morla {
namespace {

// The trusted-looking case of the tables: window "main" with the last value true. The same labels
// with false stand for remote content and are refused.
const CommandOrigin kMain{"main", "main", true};

TEST(AccessPolicy, ChecksServiceCommandsByWindowAndOrigin) {
  const CommandAccessPolicy policy = CommandAccessPolicy::built_in();
  struct Case {
    const char* command;
    CommandOrigin origin;
    bool allowed;
  };
  // Each refused row differs from a granted one in few respects, such as a capital letter, a
  // trailing space or another label, so a looser comparison makes a row fail.
  const Case cases[] = {
      {"plugin:dialog|open", kMain, true},
      {"plugin:dialog|save", kMain, true},
      {"plugin:dialog|message", kMain, true},
      {"plugin:fs|read_file", kMain, true},
      {"plugin:opener|open_url", kMain, true},
      {"plugin:window|title", kMain, true},
      {"plugin:window|start_dragging", kMain, false},  // not in the granted sets
      {"plugin:window|set_title", kMain, false},
      {"plugin:window|close", kMain, false},
      {"plugin:dialog|ask", kMain, false},
      {"plugin:fs|write_file", kMain, false},
      {"plugin:Dialog|open", kMain, false},             // exact match only
      {"plugin:dialog|open ", kMain, false},
      {"plugin:dialog", kMain, false},
      {"plugin:dialog|open", {"settings", "settings", true}, false},  // another window
      {"plugin:dialog|open", {"", "", true}, false},
      {"plugin:dialog|open", {"mainx", "mainx", true}, false},        // no wildcard in "main"
      {"plugin:dialog|open", {"main", "main", false}, false},         // remote content
      // The program's own commands are outside the policy, whoever sends them.
      {"process_image", kMain, true},
      {"get_models", {"other", "other", false}, true},
      {"no_such_command", kMain, true},
  };
  for (const Case& c : cases) {
    Status s = policy.check(c.command, c.origin);
    EXPECT_EQ(s.ok(), c.allowed) << c.command << " from " << c.origin.window_label;
    if (!s.ok()) {
      // The refusal names the command but not the window, for example "Command plugin:dialog|ask
      // not allowed by ACL".
      EXPECT_EQ(s.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(AccessPolicy, GrantsExactlyTheResolvedFamilies) {
  const CommandAccessPolicy policy = CommandAccessPolicy::built_in();
  EXPECT_EQ(policy.allowed_count(), 104u);
  EXPECT_TRUE(policy.denied_commands.empty());
  EXPECT_FALSE(policy.app_defines_permissions);
  std::map<std::string, int> per_service;
  for (const auto& [key, grants] : policy.allowed_commands) {
    ServiceCommand sc;
    // Splits a key such as "plugin:fs|read_file" so that grants can be counted by service, here
    // under "fs". A key that does not split ends the test, since its count would land under a
    // wrong name.
    ASSERT_TRUE(split_service_command(key, &sc)) << key;
    ++per_service[sc.service];
    // Must stop the test on failure, because the lines below index grants[0].
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].context, GrantContext::local);
    EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webview_patterns.empty());
  }
  // The twelve counts add up to the 104 checked above. A change to the grants has to be made in
  // both places, and in the count that the application context test expects.
  const std::map<std::string, int> expected = {
      {"app", 8},  {"event", 4},    {"image", 5},  {"menu", 22},   {"path", 8},  {"resources", 1},
      {"tray", 12}, {"webview", 4}, {"window", 28}, {"dialog", 3}, {"fs", 7},   {"opener", 2}};
  EXPECT_EQ(per_service, expected);
}

TEST(AccessPolicy, FileSystemScopeAdmitsNoPathAndOpenerOnlyItsFourSchemes) {
  const CommandAccessPolicy policy = CommandAccessPolicy::built_in();
  // The file-system commands pass the check, and then their scope refuses every path.
  ASSERT_TRUE(policy.check("plugin:fs|exists", kMain).ok());
  for (const char* path : {"/", "/etc/passwd", "/home/user/Pictures/a.png", "", "*"}) {
    EXPECT_FALSE(policy.scope_of("fs").permits("path", path)) << path;
  }

  const Scope& opener = policy.scope_of("opener");
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/page?q=1", true}, {"http://localhost:8080/", true},
      {"mailto:someone@example.com", true},   {"tel:+441234567890", true},
      {"file:///etc/passwd", false},           {"javascript:alert(1)", false},
      {"https:/example.com", false},           {"HTTPS://example.com", false},
      {"ftp://example.com", false},            {"app://localhost/index.html", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(opener.permits("url", c.url), c.allowed) << c.url;
  EXPECT_FALSE(opener.permits("path", "/home"));  // it holds address entries only
  EXPECT_TRUE(policy.scope_of("dialog").allow.empty());
}

TEST(Wildcard, MatchesStarsAndSingleCharacters) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star may stand for nothing, while "?" takes exactly one character. In "a*b*c" against
  // "aXXbYYc" the stars take "XX" and "YY"; without the last "c" nothing is left for the pattern's
  // end. For "m?in" against "min" the "?" uses up the "i", and "n" alone cannot match "in".
  const Case cases[] = {
      {"main", "main", true},     {"main", "main2", false}, {"main", "Main", false},
      {"*", "", true},            {"*", "anything", true},  {"ma*", "main", true},
      {"*n", "main", true},       {"m?in", "main", true},   {"m?in", "min", false},
      {"a*b*c", "aXXbYYc", true}, {"a*b*c", "aXXbYY", false}, {"", "", true},
      {"", "x", false},           {"**", "x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

}  // namespace
}  // namespace morla
