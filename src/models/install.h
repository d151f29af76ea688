// Model installation: `install` makes one model of the catalogue usable and reports its entry;
// `checksum` computes a file's digest.
//
// An included model is only looked up. A downloadable model that is present with the expected
// digest is kept; otherwise the published file is fetched over HTTPS into "<file>.partial" beside
// the model path (256 KiB pieces, flushed to disk), verified by reading it back, and renamed into
// place. A failed or mismatching download never replaces the model file. The client waits at most
// 30 seconds for the response and for each piece of the body; the whole transfer has no limit.
//
// `install` blocks its thread for the whole download. Installs of one model file are serialised
// within the process (a lock per model path), so a second install of the same model waits for
// the first and then finds the verified file in place; installs of different models run at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "models/app_paths.h"
#include "models/catalogue.h"

namespace morla {

// How the HTTPS client is set up. The defaults are what the program uses.
struct DownloadOptions {
  // Certificate authorities to trust instead of the system's bundle (empty: the system's).
  std::filesystem::path ca_file;
  // The longest wait for the response and between two pieces of the body.
  std::chrono::seconds timeout{30};
};

// Installs the catalogue model with id `quality`: its entry with `installed` set, or an error text.
Result<ModelInfo> install(const AppPaths& paths, std::string_view quality);

// Installs `model`, which need not be a catalogue record, with the given client settings.
Result<ModelInfo> install(const AppPaths& paths, const ModelDefinition& model,
                          const DownloadOptions& options);

// The MD5 digest of the file as 32 lower-case hexadecimal characters, read in 1 MiB pieces.
Result<std::string> checksum(const std::filesystem::path& file);
// The file's digest with the given algorithm, as lower-case hexadecimal text.
Result<std::string> checksum(const std::filesystem::path& file, DigestAlgorithm algorithm);

}  // namespace morla
