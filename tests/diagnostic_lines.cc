/*
 * Sorts captured standard error into stamped lines and others, and picks out stamped lines that
 * share their second and kind with an earlier one.
 */
#include "tests/diagnostic_lines.h"

#include <regex>
#include <set>

namespace printer_link {

StderrLines SplitStderr(std::string_view err) {
  static const std::regex kStamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  StderrLines lines;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string_view::npos) end = err.size();
    std::string line(err.substr(start, end - start));
    start = end + 1;
    (std::regex_match(line, kStamp) ? lines.diagnostics : lines.others)
        .push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> RepeatedDiagnostics(const std::vector<std::string>& lines) {
  constexpr std::size_t kStampSize = 20;  // "2026/12/14 19:29:10 "
  std::set<std::string> seen;
  std::vector<std::string> repeated;
  for (const std::string& line : lines) {
    // The time and three words: "... http: accept failed:".
    std::size_t end = kStampSize;
    // For "2026/12/14 19:29:10 http: accept failed: x" the third find stops at the blank after
    // "failed:", so the key is the text up to there. With fewer blanks `end` becomes npos and the
    // whole line is the key.
    for (int words = 0; words < 3 && end != std::string::npos; ++words) {
      end = line.find(' ', end + 1);
    }
    if (!seen.insert(line.substr(0, end)).second) repeated.push_back(line);
  }
  return repeated;
}

}  // namespace printer_link
