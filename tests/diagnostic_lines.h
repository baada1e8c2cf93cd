// Reading the HTTP server's diagnostics out of what a test captured from
// standard error, where they stand among status lines.
#ifndef PRINTER_LINK_TESTS_DIAGNOSTIC_LINES_H_
#define PRINTER_LINK_TESTS_DIAGNOSTIC_LINES_H_

#include <string>
#include <string_view>
#include <vector>

namespace printer_link {

// Splits `err` into the diagnostic lines (those that begin with a date and
// time, "2026/12/14 19:29:10 ") and the others, each without its line feed.
struct StderrLines {
  std::vector<std::string> diagnostics;
  std::vector<std::string> others;
};
StderrLines SplitStderr(std::string_view err);

// The diagnostics that came in the same second as an earlier one of the
// same kind (told by the first three words after the time, as in
// "http: accept failed:"). Empty when the server wrote one line a second at
// most for each kind.
std::vector<std::string> RepeatedDiagnostics(const std::vector<std::string>& lines);

}  // namespace printer_link

#endif  // PRINTER_LINK_TESTS_DIAGNOSTIC_LINES_H_
