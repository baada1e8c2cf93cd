// Times as the service writes them: in HTTP Date headers and in front of
// diagnostic lines.
#ifndef PRINTER_LINK_SRC_TIME_TEXT_H_
#define PRINTER_LINK_SRC_TIME_TEXT_H_

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace printer_link {

// `t` as an HTTP date, in UTC: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::time_t t);

// A diagnostic line's time prefix, held without allocating so that a line
// can still be written when memory has run out.
struct DiagnosticStamp {
  char text[32];
  std::size_t size;
  std::string_view view() const { return {text, size}; }
};

// `t` in local time as diagnostic lines begin: "2026/01/31 14:05:09 ".
DiagnosticStamp DiagnosticPrefix(std::time_t t);

}  // namespace printer_link

#endif  // PRINTER_LINK_SRC_TIME_TEXT_H_
