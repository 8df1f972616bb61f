#include "desktop/pending_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace taldrum {
namespace {

using std::chrono::milliseconds;
using Lines = PendingLines<std::string>;

TEST(PendingLinesTest, OneFlushPerBurstAtMostOncePerRefresh) {
  Lines lines;
  const Lines::Clock::time_point start{};
  // Quiet so far: the first line asks for a flush at once, the rest of the burst rides along.
  EXPECT_EQ(lines.Add(1, "a", start), milliseconds(0));
  EXPECT_EQ(lines.Add(2, "b", start), std::nullopt);
  EXPECT_EQ(lines.Add(1, "c", start + milliseconds(1)), std::nullopt);
  const auto taken = lines.Take(start + milliseconds(2));
  EXPECT_THAT(taken, ::testing::ElementsAre(::testing::Pair(1, ::testing::ElementsAre("a", "c")),
                                            ::testing::Pair(2, ::testing::ElementsAre("b"))));
  EXPECT_TRUE(lines.empty());
  // Soon after a flush the next waits for the rest of the refresh; later ones go at once.
  EXPECT_EQ(lines.Add(1, "d", start + milliseconds(7)), milliseconds(11));
  lines.Take(start + milliseconds(18));
  EXPECT_EQ(lines.Add(1, "e", start + milliseconds(100)), milliseconds(0));
}

TEST(PendingLinesTest, ClosedTabsLinesAreDropped) {
  Lines lines;
  lines.Add(1, "a");
  lines.Add(2, "b");
  lines.Drop(1);
  EXPECT_THAT(lines.Take(),
              ::testing::ElementsAre(::testing::Pair(2, ::testing::ElementsAre("b"))));
}

}  // namespace
}  // namespace taldrum
