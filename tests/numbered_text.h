// The envelope hosts put around a numbered line, written out by hand for
// tests of both ends of the link: "N<k> <text>*<sum>" and a line feed, the
// sum the XOR of every byte before "*".
#ifndef PRINTER_LINK_TESTS_NUMBERED_TEXT_H_
#define PRINTER_LINK_TESTS_NUMBERED_TEXT_H_

#include <string>
#include <string_view>

namespace printer_link {

// `text` numbered `k`; `damage` is added to the sum, for a line that must
// fail its check.
inline std::string Numbered(long k, std::string_view text, int damage = 0) {
  std::string line = "N";
  line += std::to_string(k);
  line += ' ';
  line += text;
  int sum = 0;
  for (unsigned char c : line) sum ^= c;
  return line + "*" + std::to_string(sum + damage) + "\n";
}

// A line "M117 ff...f<letter>" whose envelope numbered `k` holds exactly
// `bytes` bytes before its line feed (the sum's digits vary with the
// letter); empty when none does.
inline std::string LineFilling(long k, std::size_t bytes) {
  for (std::size_t fs = 0; fs < bytes; ++fs) {
    for (char last = 'a'; last <= 'z'; ++last) {
      std::string line = "M117 " + std::string(fs, 'f') + last;
      if (Numbered(k, line).size() - 1 == bytes) return line;
    }
  }
  return "";
}

}  // namespace printer_link

#endif  // PRINTER_LINK_TESTS_NUMBERED_TEXT_H_
