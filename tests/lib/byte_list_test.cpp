/*
 * Checks the conversion between JSON text and bytes in both directions. Tables of accepted and
 * refused texts go through parse_byte_list, with refusals compared to the exact error wording; the
 * writer is then checked against literal text and by reading its output back.
 */
#include "lib/commands/byte_list.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace morla {
namespace {

TEST(ByteList, AcceptsIntegersFromZeroTo255WithJsonWhitespace) {
  struct Case {
    std::string json;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"[]", {}},
      {" [ ] ", {}},
      {"[0]", {0}},
      {"[255]", {255}},
      {"[137,80,78,71]", {137, 80, 78, 71}},
      {"[ 1 ,\n2,\t3\r\n]", {1, 2, 3}},
      {"[10,100,200,250,99,9]", {10, 100, 200, 250, 99, 9}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_byte_list(c.json);
    // Stops before the result is dereferenced when parsing failed, and prints the JSON to identify
    // the row.
    ASSERT_TRUE(parsed.ok()) << c.json << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.bytes) << c.json;
  }
}

TEST(ByteList, RefusesAnythingButPlainIntegersInRange) {
  struct Case {
    std::string json;
    std::string expected_error;
  };
  // Element positions count from 0, so in [1,256] the culprit is element 1. Numbers are judged by
  // their spelling and quoted as written: 5.0 and 1e2 are refused although their values are whole
  // and in range. The twenty-digit number exceeds 64 bits, so it must not wrap round into an
  // accepted byte. Nested arrays and objects are named by kind only.
  const Case cases[] = {
      {"[1,256]", "element 1 of the byte list: expected an integer from 0 to 255, found the number 256"},
      {"[-1]", "element 0 of the byte list: expected an integer from 0 to 255, found the number -1"},
      {"[1.5]", "element 0 of the byte list: expected an integer from 0 to 255, found the number 1.5"},
      {"[5.0]", "element 0 of the byte list: expected an integer from 0 to 255, found the number 5.0"},
      {"[1e2]", "element 0 of the byte list: expected an integer from 0 to 255, found the number 1e2"},
      {"[2E0]", "element 0 of the byte list: expected an integer from 0 to 255, found the number 2E0"},
      {"[007]", "element 0 of the byte list: expected an integer from 0 to 255, found the number 007"},
      {"[99999999999999999999]",
       "element 0 of the byte list: expected an integer from 0 to 255, found the number 99999999999999999999"},
      {R"([3,"1"])", R"(element 1 of the byte list: expected an integer from 0 to 255, found the string "1")"},
      {"[true]", "element 0 of the byte list: expected an integer from 0 to 255, found the boolean true"},
      {"[null]", "element 0 of the byte list: expected an integer from 0 to 255, found null"},
      {"[[1]]", "element 0 of the byte list: expected an integer from 0 to 255, found an array"},
      {"[{}]", "element 0 of the byte list: expected an integer from 0 to 255, found an object"},
      {R"("abc")", R"(expected an array of bytes (integers from 0 to 255), found the string "abc")"},
      {"{}", "expected an array of bytes (integers from 0 to 255), found an object"},
      {"7", "expected an array of bytes (integers from 0 to 255), found the number 7"},
      {"null", "expected an array of bytes (integers from 0 to 255), found null"},
      {"[1,2", "the byte list ends before its closing bracket"},
      {"[1,]", "unexpected character ']' in the byte list"},
      {"[1 2]", "expected ',' or ']' after element 0 of the byte list, found '2'"},
      {"[1]x", "unexpected text after the byte list"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_byte_list(c.json);
    ASSERT_FALSE(parsed.ok()) << c.json;
    EXPECT_EQ(parsed.error(), c.expected_error) << c.json;
  }
}

TEST(ByteList, LongTokensAreShortenedInTheError) {
  // The string sits inside the array, so it is refused as an element, and the error would normally
  // quote it.
  const std::string huge_string = "[\"" + std::string(100000, 'a') + "\"]";
  auto parsed = parse_byte_list(huge_string);
  ASSERT_FALSE(parsed.ok());
  // Quoting the token whole would make the message over 100,000 characters long.
  EXPECT_LT(parsed.error().size(), 200u);
  EXPECT_NE(parsed.error().find("..."), std::string::npos);
}

TEST(ByteList, WritesCompactArraysThatReadBackUnchanged) {
  EXPECT_EQ(write_byte_list({}), "[]");
  // The values include both sides of each change in digit count, 9 and 10, 99 and 100, as well as
  // the limits 0 and 255.
  EXPECT_EQ(write_byte_list({137, 80, 78, 71, 0, 9, 10, 99, 100, 255}), "[137,80,78,71,0,9,10,99,100,255]");

  std::vector<uint8_t> every_value(256);
  // The counter is wider than a byte on purpose: a uint8_t would wrap from 255 to 0 and the loop
  // would never end.
  for (unsigned v = 0; v < 256; ++v) every_value[v] = static_cast<uint8_t>(v);
  auto back = parse_byte_list(write_byte_list(every_value));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, every_value);

  // A payload of the size of a real photo.
  std::mt19937 rng(7);
  std::vector<uint8_t> photo(3 * 1024 * 1024);
  // The cast keeps the low 8 bits of each random number. The fixed seed gives the same 3,145,728
  // bytes on each run, which become roughly 11 million characters of JSON.
  for (auto& b : photo) b = static_cast<uint8_t>(rng());
  back = parse_byte_list(write_byte_list(photo));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, photo);
}

}  // namespace
}  // namespace morla
