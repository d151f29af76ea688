/*
 * Builds `CommandArguments` from a command name and a JSON text, then reads single keys as text,
 * flag or bytes. Each reader hands back a result that holds either the value or an error text, so
 * the tests check `ok()` before they dereference. The command name matters only in the error
 * texts, which the mismatch cases compare in full.
 */
#include "lib/commands/arguments.h"

#include <gtest/gtest.h>

#include <string>

namespace morla {
namespace {

TEST(CommandArguments, ReadsEachJsonTypeUnchanged) {
  // The braces and brackets inside strings under `ignored` would mislead a reader that merely
  // counted them to find the end of a value.
  const std::string json =
      R"({"path":"  /tmp/a b\\c\"d\u00e9.png ","flagOn":true,"flagOff":false,"bytes":[1,2,255],)"
      R"("ignored":{"nested":[1,{"x":"]"}],"s":"}"},"n":-1.5e+3})";
  const CommandArguments args("save_output", json);
  auto path = args.text("path");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, "  /tmp/a b\\c\"d\xc3\xa9.png ");
  auto on = args.flag("flagOn");
  auto off = args.flag("flagOff");
  ASSERT_TRUE(on.ok() && off.ok());
  EXPECT_TRUE(*on);
  EXPECT_FALSE(*off);
  auto bytes = args.bytes("bytes");
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{1, 2, 255}));
}

// Key lookup is case-sensitive, so `Key` leaves `key` missing. A root that is null or an array
// also counts as a missing key, whereas a key present with the value null is a type mismatch.
TEST(CommandArguments, ReportsMismatchesAndMissingKeysWithTheCommandTexts) {
  struct Case {
    std::string json;
    char reader;  // 't' text, 'f' flag, 'b' bytes
    std::string expected;
  };
  const Case cases[] = {
      {R"({})", 't', "invalid args `key` for command `cmd`: command cmd missing required key key"},
      {R"({"Key":"x"})", 't', "invalid args `key` for command `cmd`: command cmd missing required key key"},
      {R"(null)", 'f', "invalid args `key` for command `cmd`: command cmd missing required key key"},
      {R"([1,2])", 'b', "invalid args `key` for command `cmd`: command cmd missing required key key"},
      {R"({"key":5})", 't', "invalid args `key` for command `cmd`: expected a string, found the number 5"},
      {R"({"key":null})", 't', "invalid args `key` for command `cmd`: expected a string, found null"},
      {R"({"key":["a"]})", 't', "invalid args `key` for command `cmd`: expected a string, found an array"},
      {R"({"key":"true"})", 'f', R"(invalid args `key` for command `cmd`: expected a boolean, found the string "true")"},
      {R"({"key":1})", 'f', "invalid args `key` for command `cmd`: expected a boolean, found the number 1"},
      {R"({"key":null})", 'f', "invalid args `key` for command `cmd`: expected a boolean, found null"},
      {R"({"key":"AQID"})", 'b',
       R"(invalid args `key` for command `cmd`: expected an array of bytes (integers from 0 to 255), found the string "AQID")"},
  };
  for (const auto& c : cases) {
    const CommandArguments args("cmd", c.json);
    // The three readers return different result types, so the error is copied out here for one
    // shared comparison.
    std::string error;
    if (c.reader == 't') {
      auto r = args.text("key");
      ASSERT_FALSE(r.ok()) << c.json;
      error = r.error();
    } else if (c.reader == 'f') {
      auto r = args.flag("key");
      ASSERT_FALSE(r.ok()) << c.json;
      error = r.error();
    } else {
      auto r = args.bytes("key");
      ASSERT_FALSE(r.ok()) << c.json;
      error = r.error();
    }
    EXPECT_EQ(error, c.expected) << c.json;
  }
}

TEST(CommandArguments, MalformedTextIsReportedWithTheJsonReadersDescription) {
  // In the first and last texts the pair for `key` is itself complete, yet the read must fail
  // because the document as a whole is malformed.
  for (const std::string json : {R"({"key":"x")", R"({"key" "x"})", R"({"key":"x",})", R"({"key":tru})", "",
                                 R"({"key":"x"} trailing)"}) {
    const CommandArguments args("cmd", json);
    auto r = args.text("key");
    ASSERT_FALSE(r.ok()) << json;
    // `rfind` with position 0 matches only at the start, which leaves the parser's own wording
    // after the prefix open.
    EXPECT_EQ(r.error().rfind("invalid args `key` for command `cmd`: ", 0), 0u) << r.error();
    EXPECT_EQ(r.error().find("missing required key"), std::string::npos) << json << " -> " << r.error();
  }
}

// Repeating a key is no error: `fast` is read first and `max` replaces it.
TEST(CommandArguments, ALaterDuplicateKeyWins) {
  const CommandArguments args("cmd", R"({"quality":"fast","quality":"max"})");
  auto q = args.text("quality");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(*q, "max");
}

}  // namespace
}  // namespace morla
