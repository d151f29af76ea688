/*
 * Exercises guarded, which runs a body and turns an exception into the value of a failure handler.
 * The tests record what the handler is told, let the handler itself throw, and run a body without
 * a handler.
 */
#include "common/guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace morla {
namespace {

TEST(Guard, AnExceptionIsAnsweredWithItsDescriptionAndGoesNoFurther) {
  // Standard exceptions pass on their what() text, except that bad_alloc becomes "out of memory";
  // a thrown int has no text and gives "unknown error".
  const struct {
    std::function<int()> body;
    const char* description;  // nullptr: the body returns
  } cases[] = {
      {[] { return 7; }, nullptr},
      {[]() -> int { throw std::bad_alloc(); }, "out of memory"},
      {[]() -> int { throw std::length_error("basic_string::_M_create"); }, "basic_string::_M_create"},
      {[]() -> int { throw 42; }, "unknown error"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> answers;
    const int value = guarded("a test entry", c.body, [&](const char* error) {
      answers.push_back(command_failure_text("get_models", error));
      return -1;
    });
    if (c.description == nullptr) {
      EXPECT_EQ(value, 7);
      EXPECT_TRUE(answers.empty());
    } else {
      EXPECT_EQ(value, -1);
      EXPECT_EQ(answers, std::vector<std::string>{std::string("Command get_models failed with an internal error: ") +
                                                  c.description});
    }
  }
}

TEST(Guard, FailingFailureHandlingAndEntriesWithNothingToAnswerAreContained) {
  // Should answering fail as well, the entry still ends, with the value "nothing".
  EXPECT_EQ(guarded("a test entry", []() -> int { throw std::runtime_error("first"); },
                    [](const char*) -> int { throw std::bad_alloc(); }),
            0);
  bool ran_on = false;
  guarded("a test entry", [&] {
    // Set before the throw, so the check below shows both that the body ran and that control came
    // back.
    ran_on = true;
    throw std::runtime_error("no request here");
  });
  EXPECT_TRUE(ran_on);
}

}  // namespace
}  // namespace morla
