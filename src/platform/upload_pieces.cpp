/*
 * Keeps a running byte total across uploads while pieces are stored, replaced, claimed or dropped.
 * The total always equals the sum of the per-upload counts, so each path that removes pieces must
 * lower it too. A refused upload stays in the map, empty, until it is claimed, idles out or
 * everything is cleared.
 */
#include "platform/upload_pieces.h"

#include <utility>

namespace morla::platform {

namespace {

std::string too_large(std::size_t cap) {
  return "The command's arguments are too large: the application takes at most " +
         std::to_string(cap >> 20) + " MiB at once";
}

}  // namespace

void UploadPieces::drop_pieces(Upload& upload) {
  bytes_ -= upload.bytes;
  upload.bytes = 0;
  upload.pieces.clear();
}

Status UploadPieces::keep(const std::string& upload, std::size_t index, std::string piece,
                          Clock::time_point now) {
  Upload& held = uploads_[upload];
  // Refreshed even for a refused upload, so late pieces keep meeting the refusal instead of
  // starting a new upload.
  held.last = now;
  if (held.refused) return fail(too_large(cap_));
  auto it = held.pieces.find(index);
  const std::size_t replaced = it != held.pieces.end() ? it->second.size() : 0;
  // The replaced piece's bytes are discounted: with a cap of 100 and 90 held, swapping 30 bytes
  // for 35 gives 95 and fits.
  if (bytes_ - replaced + piece.size() > cap_) {
    // Without this piece the command can never run: nothing of its upload is worth keeping.
    drop_pieces(held);
    held.refused = true;
    return fail(too_large(cap_));
  }
  // A shorter replacement wraps the unsigned difference, and the addition wraps back to the right
  // total. Sizes must be read before the move below.
  bytes_ += piece.size() - replaced;
  held.bytes += piece.size() - replaced;
  held.pieces[index] = std::move(piece);
  return ok_status();
}

Result<std::vector<std::string>> UploadPieces::take(const std::string& upload, std::size_t count) {
  auto it = uploads_.find(upload);
  if (it == uploads_.end()) return fail("The command's arguments did not arrive");
  Upload held = std::move(it->second);
  uploads_.erase(it);
  bytes_ -= held.bytes;
  if (held.refused) return fail(too_large(cap_));
  // Indices are distinct, so `count` of them ending at count - 1 are exactly 0 .. count - 1.
  if (held.pieces.size() != count || (count > 0 && held.pieces.rbegin()->first != count - 1)) {
    return fail("The command's arguments arrived incomplete");
  }
  std::vector<std::string> pieces;
  pieces.reserve(count);
  for (auto& [index, text] : held.pieces) pieces.push_back(std::move(text));
  return pieces;
}

std::size_t UploadPieces::drop_idle(Clock::time_point now) {
  const std::size_t before = bytes_;
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    if (now - it->second.last > idle_) {
      drop_pieces(it->second);
      it = uploads_.erase(it);
    } else {
      ++it;
    }
  }
  return before - bytes_;
}

void UploadPieces::clear() {
  uploads_.clear();
  bytes_ = 0;
}

}  // namespace morla::platform
