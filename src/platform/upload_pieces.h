// The pieces of large argument texts that the page sends ahead of the command that claims them
// (shell.h), held within two bounds so that pieces nobody claims cannot pile up:
// - a cap on the bytes held for all uploads together: a piece that would pass it is refused, and
//   its whole upload with it (the pieces kept so far are dropped, later ones refused as well);
// - an idle time: an upload that gets neither a piece nor its claim for that long is dropped.
// Dropped pieces are freed at once. Used on the main loop only.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "common/result.h"

namespace morla::platform {

class UploadPieces {
 public:
  using Clock = std::chrono::steady_clock;

  UploadPieces(std::size_t cap_bytes, Clock::duration idle) : cap_(cap_bytes), idle_(idle) {}

  // Keeps piece `index` of `upload`, arrived at `now` (a piece sent again replaces the earlier).
  // Fails with the refusal text when the upload has been refused, or when the piece would take
  // the bytes held past the cap; the upload is then refused.
  Status keep(const std::string& upload, std::size_t index, std::string piece, Clock::time_point now);

  // Takes the pieces of `upload`, all `count` of them in order, or none: the upload is gone
  // either way. Fails when it never came, was dropped or refused, or arrived incomplete.
  Result<std::vector<std::string>> take(const std::string& upload, std::size_t count);

  // Drops the uploads whose last piece came more than the idle time before `now`; returns the
  // bytes freed.
  std::size_t drop_idle(Clock::time_point now);

  void clear();

  // The bytes of the pieces held.
  std::size_t bytes() const { return bytes_; }
  // No upload is held, not even a refused one.
  bool empty() const { return uploads_.empty(); }

 private:
  struct Upload {
    std::map<std::size_t, std::string> pieces;
    std::size_t bytes = 0;
    Clock::time_point last{};
    bool refused = false;
  };

  void drop_pieces(Upload& upload);

  std::size_t cap_;
  Clock::duration idle_;
  std::size_t bytes_ = 0;
  std::map<std::string, Upload> uploads_;
};

}  // namespace morla::platform
