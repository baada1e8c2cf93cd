/*
 * Lowers this process's own soft limit to 32, calls RaiseOpenFileLimit and compares the outcome
 * with the limits saved at the start.
 */
#include "platform/open_file_limit.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace printer_link {
namespace {

TEST(RaiseOpenFileLimitTest, SoftLimitRisesToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower";
  rlimit low = saved;
  low.rlim_cur = 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  RaiseOpenFileLimit();
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  // Restored before the expectations, so the process does not stay at the low limit.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
}

}  // namespace
}  // namespace printer_link
