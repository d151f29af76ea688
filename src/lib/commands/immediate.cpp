// The immediate commands: they run on the main thread, inside the dispatcher.
#include "lib/commands/arguments.h"
#include "lib/commands/commands.h"
#include "lib/commands/save_output.h"
#include "models/catalogue.h"

namespace morla {
namespace {

std::string json_string(const std::string& text) {
  std::string out = "\"";
  // The bytes are read as unsigned because UTF-8 bytes from 0x80 up would be negative as signed
  // chars and fall into the control-character branch below. They are copied through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

void get_models_command(const CommandRequest& request) {
  auto models = available_models(request.paths);
  if (!models) {
    request.reply(std::move(models).take_error());
    return;
  }
  request.reply(model_list_json(*models));
}

void save_output_command(const CommandRequest& request) {
  // `args` holds views into `request.args_json`, which stays alive for the whole call. The members
  // are read in a fixed order, so when several are wrong the reply names the first one read.
  const CommandArguments args("save_output", request.args_json);
  auto path = args.text("path");
  if (!path) return request.reply(std::move(path).take_error());
  auto bytes = args.bytes("bytes");
  if (!bytes) return request.reply(std::move(bytes).take_error());
  auto trim = args.flag("trimTransparent");
  if (!trim) return request.reply(std::move(trim).take_error());
  auto upscale = args.flag("upscaleForPrint");
  if (!upscale) return request.reply(std::move(upscale).take_error());

  // Reached only once all four arguments have been decoded, so a bad flag is answered before
  // anything is saved.
  auto saved = save_output(*path, *bytes, *trim, *upscale);
  if (!saved) return request.reply(std::move(saved).take_error());
  request.reply(json_string(*saved));
}

std::string_view engine_status_json() {
  // What this build runs on: the processor it was compiled for, the CPU provider of the model
  // runtime (the only one added to any session), and the operating system.
#if defined(__x86_64__)
#define MORLA_ARCHITECTURE "x86_64"
#elif defined(__aarch64__)
#define MORLA_ARCHITECTURE "aarch64"
#else
#error "unknown processor architecture"
#endif
#if defined(__linux__)
#define MORLA_PLATFORM "linux"
#elif defined(__APPLE__)
#define MORLA_PLATFORM "macos"
#else
#error "unknown operating system"
#endif
  // Adjacent literals join at compile time, which is why the names are macros and not constants.
  // On x86_64 Linux the text is
  // {"architecture":"x86_64","backend":"CPU","platform":"linux","ready":true}. The view points at
  // static storage and stays valid for the whole run.
  return R"({"architecture":")" MORLA_ARCHITECTURE R"(","backend":"CPU","platform":")" MORLA_PLATFORM
         R"(","ready":true})";
#undef MORLA_ARCHITECTURE
#undef MORLA_PLATFORM
}

void engine_status_command(const CommandRequest& request) { request.reply(std::string(engine_status_json())); }

}  // namespace morla
