// Helpers for driving the commands through `command_dispatcher`, the entry the window's bridge
// calls: a request is sent, and its one reply is awaited and returned.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "lib/command.h"

namespace morla::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "morla-cmd-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string str(const std::string& rest = "") const { return path_.string() + rest; }

 private:
  fs::path path_;
};

struct Reply {
  Result<std::string> value = Error{"no reply"};
  bool before_return = false;      // sent before the dispatcher returned
  std::thread::id thread;          // the thread that sent it
};

// Sends one request to `deliver` (the dispatcher, or one command with its work) and returns the
// future of its reply; a second reply fails the test.
template <class Deliver>
std::future<Reply> deliver_request(Deliver&& deliver, const std::string& name, const std::string& args_json,
                                   const AppPaths& paths) {
  struct Shared {
    std::promise<Reply> first;
    std::atomic<int> times{0};
    std::atomic<bool> returned{false};
  };
  auto shared = std::make_shared<Shared>();
  CommandRequest request;
  request.name = name;
  request.args_json = args_json;
  request.paths = paths;
  request.reply = [shared](Result<std::string> value) {
    if (shared->times.fetch_add(1) != 0) {
      ADD_FAILURE() << "a request was answered more than once";
      return;
    }
    {
      Reply reply;
      reply.value = std::move(value);
      reply.before_return = !shared->returned.load();
      reply.thread = std::this_thread::get_id();
      shared->first.set_value(std::move(reply));
    }
  };
  auto first = shared->first.get_future();
  deliver(std::move(request));
  shared->returned = true;
  return first;
}

inline std::future<Reply> dispatch(const std::string& name, const std::string& args_json, const AppPaths& paths = {}) {
  return deliver_request([](CommandRequest r) { command_dispatcher(std::move(r)); }, name, args_json, paths);
}

inline Reply await_reply(std::future<Reply>& reply, const std::string& what,
                         std::chrono::seconds timeout = std::chrono::seconds(120)) {
  if (reply.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << what << " sent no reply";
    return {};
  }
  return reply.get();
}

// Sends one request through the dispatcher and waits for its reply.
inline Reply send(const std::string& name, const std::string& args_json, const AppPaths& paths = {}) {
  auto reply = dispatch(name, args_json, paths);
  return await_reply(reply, name);
}

inline std::string error_of(const Reply& reply) { return reply.value.ok() ? "(success)" : reply.value.error(); }

}  // namespace morla::testing
