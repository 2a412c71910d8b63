/*
 * Checks formatRunningTime's minutes:seconds:hundredths: 59.999 gives 0:59:99 rather than rounding
 * up, minutes never roll into hours, and negative times show zero.
 */
#include <gtest/gtest.h>

#include "export/audiogram/frame_drawing.h"

namespace audiogram {
namespace {

TEST(AudiogramRunningTime, ShowsMinutesSecondsAndHundredths) {
  EXPECT_EQ(formatRunningTime(0), "0:00:00");
  EXPECT_EQ(formatRunningTime(1.0 / 30), "0:00:03");
  EXPECT_EQ(formatRunningTime(90.5), "1:30:50");
  EXPECT_EQ(formatRunningTime(59.999), "0:59:99");
  EXPECT_EQ(formatRunningTime(7200), "120:00:00");
  EXPECT_EQ(formatRunningTime(-1), "0:00:00");
}

}  // namespace
}  // namespace audiogram
