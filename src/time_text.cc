#include "src/time_text.h"

#include <chrono>
#include <cstdio>

#include "platform/socket_os.h"

namespace printer_link {

std::string HttpDate(std::time_t t) {
  // Fixed English names: the header's format does not follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                          "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  // UTC needs no time zone, so the calendar is worked out here, alike on
  // every OS.
  using namespace std::chrono;
  const sys_seconds time{seconds{t}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday{day}.c_encoding()], unsigned{date.day()},
                kMonths[unsigned{date.month()} - 1], int{date.year()},
                static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

DiagnosticStamp DiagnosticPrefix(std::time_t t) {
  const std::tm local = LocalTime(t);
  DiagnosticStamp stamp;
  stamp.size = std::strftime(stamp.text, sizeof stamp.text,
                             "%Y/%m/%d %H:%M:%S ", &local);
  return stamp;
}

}  // namespace printer_link
