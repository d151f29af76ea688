// The cost of moving an image across the command boundary as a JSON byte list: reading the
// argument object of a `process_image` call and writing a result PNG back, for payloads of the
// size of real photos. Prints one table row per size.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lib/commands/arguments.h"
#include "lib/commands/byte_list.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  std::printf("%10s %12s %14s %14s %14s\n", "bytes", "json MB", "write ms", "read ms", "read MB/s");
  std::mt19937 rng(1);
  for (size_t size : {size_t{1} << 20, size_t{5} << 20, size_t{20} << 20}) {
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());

    auto start = std::chrono::steady_clock::now();
    const std::string list = morla::write_byte_list(bytes);
    const double write_s = seconds_since(start);

    const std::string args =
        R"({"bytes":)" + list + R"(,"quality":"fast","removalMode":"general","refineEdges":true})";
    start = std::chrono::steady_clock::now();
    const morla::CommandArguments reader("process_image", args);
    auto read = reader.bytes("bytes");
    auto quality = reader.text("quality");
    const double read_s = seconds_since(start);
    if (!read.ok() || !quality.ok() || *read != bytes) {
      std::fprintf(stderr, "round trip failed\n");
      return 1;
    }
    std::printf("%10zu %12.1f %14.1f %14.1f %14.0f\n", size, static_cast<double>(args.size()) / 1e6, write_s * 1e3,
                read_s * 1e3, static_cast<double>(args.size()) / 1e6 / read_s);
  }
  return 0;
}
