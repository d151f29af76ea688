/*
 * Tests the store that collects the pieces of an upload until a claim takes them together. Pieces
 * go in with keep under an upload's name and an index, and take or drop_idle removes them. The
 * byte count is checked along the way, because the cap applies to all uploads together. Times are
 * passed in as arguments, so idle periods are tested without waiting.
 */
#include "platform/upload_pieces.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace morla::platform {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// A fixed starting point from which the tests reckon their times.
const UploadPieces::Clock::time_point t0{};
const std::string kTooLarge = "The command's arguments are too large: the application takes at most 1 MiB at once";

TEST(UploadPieces, UnclaimedPiecesGoAfterTheIdleTimeSinceTheirUploadsLastPiece) {
  UploadPieces uploads(1 << 20, minutes(5));
  ASSERT_TRUE(uploads.keep("1", 0, std::string(1000, 'a'), t0));
  ASSERT_TRUE(uploads.keep("2", 0, std::string(300, 'b'), t0));
  // A later piece keeps its upload waiting: the time counts from the last one.
  ASSERT_TRUE(uploads.keep("2", 1, std::string(200, 'c'), t0 + minutes(4)));
  // Exactly five minutes of idling is still allowed. One second later upload "1" goes and its 1000
  // bytes are reported, while "2", last added to at four minutes, keeps its 300 + 200.
  EXPECT_EQ(uploads.drop_idle(t0 + minutes(5)), 0u);
  EXPECT_EQ(uploads.drop_idle(t0 + minutes(5) + seconds(1)), 1000u);
  EXPECT_EQ(uploads.bytes(), 500u);
  EXPECT_EQ(uploads.take("1", 1).error(), "The command's arguments did not arrive");

  auto claimed = uploads.take("2", 2);
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ(*claimed, (std::vector<std::string>{std::string(300, 'b'), std::string(200, 'c')}));
  EXPECT_EQ(uploads.bytes(), 0u);
  EXPECT_TRUE(uploads.empty());
  EXPECT_EQ(uploads.drop_idle(t0 + minutes(60)), 0u);
}

TEST(UploadPieces, APiecePastTheCapRefusesItsWholeUpload) {
  const std::size_t cap = 1 << 20;
  UploadPieces uploads(cap, minutes(5));
  ASSERT_TRUE(uploads.keep("other", 0, std::string(cap / 2, 'o'), t0));
  ASSERT_TRUE(uploads.keep("big", 0, std::string(cap / 4, 'a'), t0));
  // A piece sent again counts once.
  ASSERT_TRUE(uploads.keep("big", 0, std::string(cap / 4, 'a'), t0));
  ASSERT_TRUE(uploads.keep("big", 1, std::string(cap / 4, 'b'), t0));
  // A half and two quarters fill the cap exactly, which is allowed; the single byte that follows
  // is what goes over.
  EXPECT_EQ(uploads.bytes(), cap);

  Status refused = uploads.keep("big", 2, "c", t0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kTooLarge);
  // The refused upload's pieces are given back; the other upload keeps its own.
  EXPECT_EQ(uploads.bytes(), cap / 2);
  // Its later pieces are refused as well, however small, and so is its claim.
  EXPECT_EQ(uploads.keep("big", 3, "d", t0).error(), kTooLarge);
  EXPECT_EQ(uploads.bytes(), cap / 2);
  EXPECT_EQ(uploads.take("big", 4).error(), kTooLarge);

  // The room given back serves the next upload.
  ASSERT_TRUE(uploads.keep("next", 0, std::string(cap / 2, 'n'), t0));
  EXPECT_TRUE(uploads.take("next", 1));
  EXPECT_TRUE(uploads.take("other", 1));
  EXPECT_EQ(uploads.bytes(), 0u);
}

TEST(UploadPieces, AClaimTakesAllPiecesOrNone) {
  UploadPieces uploads(1 << 20, minutes(5));
  const struct {
    std::vector<std::size_t> sent;
    std::size_t count;
    const char* error;
  } cases[] = {
      {{2, 0, 1}, 3, nullptr},
      {{0, 2}, 3, "The command's arguments arrived incomplete"},
      {{0, 1, 2}, 2, "The command's arguments arrived incomplete"},
      {{1}, 1, "The command's arguments arrived incomplete"},
  };
  for (const auto& c : cases) {
    // Every row reuses the name "u", so pieces left over from one row would spoil the next.
    for (std::size_t index : c.sent) ASSERT_TRUE(uploads.keep("u", index, std::to_string(index), t0));
    auto claimed = uploads.take("u", c.count);
    if (c.error == nullptr) {
      ASSERT_TRUE(claimed) << claimed.error();
      EXPECT_EQ(*claimed, (std::vector<std::string>{"0", "1", "2"}));
    } else {
      EXPECT_EQ(claimed.error(), c.error);
    }
    // Gone either way.
    EXPECT_TRUE(uploads.empty());
    EXPECT_EQ(uploads.bytes(), 0u);
  }
}

}  // namespace
}  // namespace morla::platform
