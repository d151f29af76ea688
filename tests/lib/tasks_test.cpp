#include "lib/commands/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace morla {
namespace {

TEST(Tasks, AJobThatThrowsBecomesTheTaskFailureText) {
  const std::function<Result<int>()> bounds = [] {
    std::vector<int> v(3);
    return Result<int>(v.at(7));
  };
  auto outcome = run_blocking_job<int>(41, bounds);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().rfind("task 41 failed with an internal error: \"vector::_M_range_check", 0), 0u)
      << outcome.error();

  // Quotes and backslashes inside the message are escaped.
  const std::function<Result<int>()> quoted = []() -> Result<int> { throw std::runtime_error(R"(say "hi" \ bye)"); };
  outcome = run_blocking_job<int>(5, quoted);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), R"(task 5 failed with an internal error: "say \"hi\" \\ bye")");

  const std::function<Result<int>()> no_message = []() -> Result<int> { throw 3; };
  outcome = run_blocking_job<int>(6, no_message);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "task 6 failed with an internal error");
}

TEST(Tasks, AJobThatReturnsKeepsItsOwnResult) {
  const std::function<Result<int>()> value = [] { return Result<int>(9); };
  auto outcome = run_blocking_job<int>(1, value);
  ASSERT_TRUE(outcome.ok());
  ASSERT_TRUE(outcome->ok());
  EXPECT_EQ(outcome->value(), 9);

  const std::function<Result<int>()> error = [] { return Result<int>(fail("model is not installed")); };
  outcome = run_blocking_job<int>(2, error);
  ASSERT_TRUE(outcome.ok());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error(), "model is not installed");
}

// Every started task gets a thread at once: tasks that can only finish together (all of them wait
// at one barrier) all finish, however many there are compared with the processors.
TEST(Tasks, ThePoolGrowsSoThatTasksNeverWaitForEachOther) {
  constexpr int kTasks = 24;
  // Shared with the tasks, so that a failing run cannot leave them pointing into this frame.
  struct Meeting {
    std::barrier<> barrier{kTasks};
    std::vector<std::promise<uint64_t>> done = std::vector<std::promise<uint64_t>>(kTasks);
  };
  auto meeting = std::make_shared<Meeting>();
  std::vector<std::future<uint64_t>> done;
  for (int i = 0; i < kTasks; ++i) {
    done.push_back(meeting->done[i].get_future());
    start_task([meeting, i](uint64_t number) {
      meeting->barrier.arrive_and_wait();
      meeting->done[i].set_value(number);
    });
  }
  std::vector<uint64_t> numbers;
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a task never started";
    numbers.push_back(f.get());
  }
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << "task numbers repeat";
}

// The bridge's reply throws when it cannot send an answer (memory refused for the pieces of a
// large result) and leaves the request open. The task then answers with the command's failure,
// once, whether the answer it could not send was a result or an error.
TEST(Tasks, AnAnswerThatCannotBeSentIsFollowedByTheCommandsFailure) {
  struct Case {
    std::string name;
    Result<std::string> outcome;
  };
  const Case cases[] = {
      {"process_image", std::string("[137,80,78,71,13,10,26,10]")},
      {"install_model", fail("model is not installed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the task, so that a failing run cannot leave it pointing into this frame.
    struct Replies {
      std::mutex mutex;
      std::vector<Result<std::string>> sent;  // every call of the reply, the refused one included
      std::promise<void> released;            // the task has let go of its request
    };
    auto replies = std::make_shared<Replies>();
    auto released = replies->released.get_future();
    {
      const std::shared_ptr<void> request_alive(nullptr, [replies](void*) { replies->released.set_value(); });
      CommandRequest request;
      request.name = c.name;
      request.reply = [replies, request_alive](Result<std::string> outcome) {
        std::lock_guard lock(replies->mutex);
        replies->sent.push_back(std::move(outcome));
        if (replies->sent.size() == 1) throw std::bad_alloc();
      };
      start_command_task(std::move(request), "Processing task failed: ",
                         [outcome = c.outcome](CommandRequest&) { return outcome; });
    }
    ASSERT_EQ(released.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the task never finished with its request";
    std::lock_guard lock(replies->mutex);
    ASSERT_EQ(replies->sent.size(), 2u) << "the refused answer is followed by exactly one more";
    EXPECT_EQ(replies->sent[0].ok(), c.outcome.ok());
    ASSERT_FALSE(replies->sent[1].ok());
    EXPECT_EQ(replies->sent[1].error(), "Command " + c.name + " failed with an internal error: out of memory");
  }
}

}  // namespace
}  // namespace morla
