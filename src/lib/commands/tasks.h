// Task commands run on a pool of worker threads that grows on demand (GLib's shared thread pool,
// created on first use and kept until exit). A task owns its whole request: it decodes the
// arguments, runs the command's checks and then the long work on the same worker thread, so a
// task never blocks the main loop. The pool itself limits nothing; the engine's commands wait on
// their worker thread for the engine's admission (admission.h), which lets their jobs run side
// by side only while their memory estimates fit in the budget.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/result.h"
#include "lib/command.h"

namespace morla {

// Starts `body` on a worker thread and returns at once. The body receives the task's number,
// which names it in failure texts.
void start_task(std::function<void(uint64_t task_number)> body);

// The description of a task whose job ended by an internal error (an exception, such as a failed
// bounds check), e.g. `task 12 failed with an internal error: "vector::_M_range_check"`. Empty
// `message` means the error carried none.
std::string task_failure_text(uint64_t task_number, const std::string& message);

// Writes the failure to standard error, naming the thread-side context.
void report_internal_error(const std::string& task_failure);

// Runs one blocking job of a task. A job that returns yields its own result; a job that throws
// yields the task failure text in the outer error (after reporting it on standard error). The
// process, and every other task, go on.
template <class T>
Result<Result<T>> run_blocking_job(uint64_t task_number, const std::function<Result<T>()>& job) {
  std::string message;
  try {
    return job();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message.clear();
  }
  std::string text = task_failure_text(task_number, message);
  report_internal_error(text);
  return fail(std::move(text));
}

// Runs one task command on a worker thread. `body` decodes the arguments, runs the command's
// checks and its work, and returns the reply: a JSON text or an error text; it may release the
// argument text once it has decoded it. An internal error anywhere in it is answered with the
// task failure text behind `failure_prefix`. A reply that cannot be sent (the reply throws, as
// the bridge's does when the memory for a large answer is refused) is followed by
// "Command {name} failed with an internal error: {description}". The request is answered from
// the worker thread, and only once unless a reply throws.
void start_command_task(CommandRequest request, std::string failure_prefix,
                        std::function<Result<std::string>(CommandRequest& request)> body);

}  // namespace morla
