/*
 * Checks the HTTP date, which is in UTC, and the diagnostic prefix, which follows the process's
 * time zone, against fixed moments. The prefix cases change TZ for one loop pass each and put it
 * back afterwards.
 */
#include "src/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace printer_link {
namespace {

TEST(HttpDateTest, Table) {
  const std::pair<std::time_t, const char*> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951827696, "Tue, 29 Feb 2000 12:34:56 GMT"},
      {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
      {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(HttpDate(t), want) << t;
}

// Sets the process's time zone while alive.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. An
    // unset TZ leaves saved_ empty, so the destructor can tell it from an empty value.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ; localtime_r is not required to look at it again.
    tzset();
  }
  ~TimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(DiagnosticPrefixTest, IsLocalTime) {
  // POSIX zone names count hours west of UTC: "XYZ-2" is two hours east.
  const struct {
    const char* zone;
    std::time_t t;
    const char* want;
  } cases[] = {
      {"UTC0", 784111777, "1994/11/06 08:49:37 "},
      {"XYZ-2", 1798761599, "2027/01/01 01:59:59 "},
      {"XYZ+5", 784111777, "1994/11/06 03:49:37 "},
  };
  // 1798761599 is 23:59:59 UTC on 31 December 2026, so two hours east the day, month and year
  // change as well.
  for (const auto& c : cases) {
    TimeZone zone(c.zone);
    EXPECT_EQ(DiagnosticPrefix(c.t).view(), c.want) << c.zone;
  }
}

}  // namespace
}  // namespace printer_link
