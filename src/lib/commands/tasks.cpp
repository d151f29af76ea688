#include "lib/commands/tasks.h"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "common/guard.h"

namespace morla {
namespace {

struct Job {
  uint64_t number;
  std::function<void(uint64_t)> body;
};

void run_job(gpointer data, gpointer /*pool_data*/) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  try {
    job->body(job->number);
  } catch (...) {
    // Bodies answer their own internal errors; this only keeps a stray one from ending the
    // process. The report asks for no memory: the error may be that there is none left.
    std::fprintf(stderr, "morla: task %llu failed with an internal error: %s\n",
                 static_cast<unsigned long long>(job->number), describe_exception(std::current_exception()));
  }
}

GThreadPool* pool() {
  // Non-exclusive and without a thread limit: a push starts a new thread whenever no idle one is
  // waiting, so every task gets its own thread at once.
  static GThreadPool* const instance = [] {
    GError* error = nullptr;
    GThreadPool* p = g_thread_pool_new(run_job, nullptr, -1, FALSE, &error);
    if (p == nullptr) {
      std::fprintf(stderr, "morla: cannot create the worker pool: %s\n", error ? error->message : "unknown error");
      g_clear_error(&error);
      std::abort();
    }
    return p;
  }();
  return instance;
}

std::atomic<uint64_t> next_task_number{1};

std::string quoted(const std::string& message) {
  std::string out = "\"";
  for (char c : message) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

void start_task(std::function<void(uint64_t)> body) {
  auto* job = new Job{next_task_number.fetch_add(1), std::move(body)};
  GError* error = nullptr;
  // With no thread limit a push only fails to start a thread when the system refuses one; the job
  // then stays queued and runs on the next thread that becomes free.
  if (!g_thread_pool_push(pool(), job, &error)) {
    std::fprintf(stderr, "morla: task %llu is waiting for a worker thread: %s\n",
                 static_cast<unsigned long long>(job->number), error ? error->message : "unknown error");
    g_clear_error(&error);
  }
}

void start_command_task(CommandRequest request, std::string failure_prefix,
                        std::function<Result<std::string>(CommandRequest&)> body) {
  // Named before the work runs, so that reporting a reply that could not be sent asks for no
  // memory of its own.
  std::string where = "command " + request.name;
  start_task([request = std::move(request), prefix = std::move(failure_prefix), body = std::move(body),
              where = std::move(where)](uint64_t task) mutable {
    // A reply that cannot be sent (memory refused for a large result) throws and leaves the
    // request open, as does a failure that cannot be described for want of memory; the request
    // is then answered with the command's failure instead.
    guarded(
        where,
        [&] {
          const std::function<Result<std::string>()> job = [&] { return body(request); };
          auto outcome = run_blocking_job(task, job);
          if (!outcome) return request.reply(fail(prefix + outcome.error()));
          request.reply(std::move(outcome).value());
        },
        [&](const char* error) { request.reply(fail(command_failure_text(request.name, error))); });
  });
}

std::string task_failure_text(uint64_t task_number, const std::string& message) {
  std::string text = "task " + std::to_string(task_number) + " failed with an internal error";
  if (!message.empty()) text += ": " + quoted(message);
  return text;
}

void report_internal_error(const std::string& task_failure) {
  std::fprintf(stderr, "morla: %s\n", task_failure.c_str());
}

}  // namespace morla
