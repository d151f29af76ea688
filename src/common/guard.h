// Exceptions stop where a C library calls the program back: a GLib source or signal, a WebKit
// scheme request, a job of a thread pool. Unwinding into C code ends the process, and with it
// every job still running. An entry of that kind runs its work through `guarded`: an exception
// is reported on standard error and handed, as a short description, to the entry's own failure
// handling (typically an error answer to the request it serves); where there is nothing to
// answer, it is only reported and the callback ends.
#pragma once

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

namespace morla {

// "out of memory" for refused memory, the message of any other standard exception, or
// "unknown error". The text lives as long as `error`.
inline const char* describe_exception(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The answer to a command whose handling ended by an exception described as `error`.
inline std::string command_failure_text(std::string_view command, std::string_view error) {
  std::string text = "Command ";
  text += command;
  text += " failed with an internal error: ";
  text += error;
  return text;
}

// Runs `body` and returns what it returns. When it throws, reports "{where} failed with an
// internal error: {description}" on standard error and returns what `on_failure(description)`
// returns; should that throw as well, it is reported too and a value-initialised result is
// returned. Nothing leaves this function.
template <class Body, class OnFailure>
auto guarded(std::string_view where, Body&& body, OnFailure&& on_failure) noexcept
    -> std::invoke_result_t<Body&> {
  using Value = std::invoke_result_t<Body&>;
  auto report = [where](const char* text) {
    std::fprintf(stderr, "morla: %.*s failed with an internal error: %s\n", static_cast<int>(where.size()),
                 where.data(), text);
  };
  try {
    return body();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    const char* text = describe_exception(error);
    report(text);
    try {
      return on_failure(text);
    } catch (...) {
      report(describe_exception(std::current_exception()));
    }
  }
  if constexpr (!std::is_void_v<Value>) return Value{};
}

// As above for an entry with nothing to answer: the exception is reported and contained.
template <class Body>
auto guarded(std::string_view where, Body&& body) noexcept -> std::invoke_result_t<Body&> {
  using Value = std::invoke_result_t<Body&>;
  return guarded(where, body, [](const char*) -> Value {
    if constexpr (!std::is_void_v<Value>) return Value{};
  });
}

}  // namespace morla
