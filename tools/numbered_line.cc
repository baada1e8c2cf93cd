/*
 * Reads one numbered G-code line in two ways. ParseNumbered splits it strictly into number,
 * content and checksum, and IsLineNumberReset then looks at that content. For the stock mode,
 * FirmwareKeeps first reduces the raw line to the buffer, and the other Firmware functions search
 * that buffer as plain text. The views returned point into the caller's bytes, which must outlive
 * them.
 */
#include "tools/numbered_line.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace printer_link {
namespace {

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Reads the number at the start of `text`; the rest stays in `text`.
long TakeNumber(std::string_view* text) {
  std::size_t i = 0;
  if (i < text->size() && (*text)[i] == '-') ++i;
  while (i < text->size() && IsDigit((*text)[i])) ++i;
  // strtol needs a terminated string, so the digits are copied out. A lone "-" gives 0, and a
  // number too large for long is clamped to its limit.
  long value = std::strtol(std::string(text->substr(0, i)).c_str(), nullptr, 10);
  text->remove_prefix(i);
  return value;
}

}  // namespace

bool IsNumbered(std::string_view line) {
  return line.size() > 1 && line[0] == 'N' && (IsDigit(line[1]) || line[1] == '-');
}

NumberedLine ParseNumbered(std::string_view line) {
  NumberedLine parsed;
  std::string_view rest = line.substr(1);
  parsed.number = TakeNumber(&rest);
  if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  std::size_t star = line.rfind('*');
  // In "N5*12" the content would start at 2 and the star is at 2, so the content is empty but the
  // checksum still counts.
  if (star == std::string_view::npos || star < line.size() - rest.size()) {
    parsed.content = rest;
    return parsed;
  }
  parsed.has_checksum = true;
  parsed.content = line.substr(line.size() - rest.size(),
                               star - (line.size() - rest.size()));
  unsigned char sum = 0;
  // The sum covers the "N" and the number too: "N1*127" matches, as 78 ^ 49 is 127.
  for (std::size_t i = 0; i < star; ++i) sum ^= static_cast<unsigned char>(line[i]);
  std::string_view digits = line.substr(star + 1);
  parsed.checksum_matches =
      !digits.empty() && digits.size() <= 3 &&
      digits.find_first_not_of("0123456789") == std::string_view::npos &&
      std::strtol(std::string(digits).c_str(), nullptr, 10) == sum;
  return parsed;
}

bool IsLineNumberReset(std::string_view content, long* number) {
  // The whole first word must match, so "M1100" and "M110N5" are no resets.
  if (content.substr(0, content.find(' ')) != "M110") return false;
  std::size_t n = content.find('N', 4);
  if (n == std::string_view::npos) return true;
  std::string_view rest = content.substr(n + 1);
  if (!rest.empty() && (IsDigit(rest[0]) || rest[0] == '-')) *number = TakeNumber(&rest);
  return true;
}

std::string FirmwareKeeps(std::string_view line) {
  constexpr std::size_t kKept = 95;  // of its 96 bytes, one ends the text
  std::string kept;
  bool escaped = false;
  for (char c : line) {
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
      continue;
    } else if (c == ';') {
      break;
    }
    // Even an escaped backspace erases.
    if (c == '\b') {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(c);
    // Counted after erasing, so a backspace beyond the 95th kept byte no longer frees room.
    if (kept.size() >= kKept) break;
  }
  // The buffer is read with string functions, which end at a NUL byte.
  kept.resize(std::min(kept.size(), kept.find('\0')));
  return kept;
}

bool FirmwareSeesReset(std::string_view buffer, long* number) {
  if (buffer.find("M110") == std::string_view::npos) return false;
  // Starting at 4 passes over the line's own "N": "N5 M110 N7" gives 7, "N5 M110" falls back to 5.
  std::size_t n = buffer.find('N', 4);
  if (n == std::string_view::npos) n = 0;
  std::string_view rest = buffer.substr(n + 1);
  while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  *number = 0;
  if (!rest.empty() && (IsDigit(rest[0]) || rest[0] == '-')) *number = TakeNumber(&rest);
  return true;
}

bool FirmwareClosesFile(std::string_view buffer) {
  const std::size_t m29 = buffer.find("M29");
  // Only the first match is judged, so "M290 M29" does not close the file.
  return m29 != std::string_view::npos &&
         (m29 + 3 == buffer.size() || !IsDigit(buffer[m29 + 3]));
}

std::string_view FirmwareCardText(std::string_view buffer) {
  std::size_t begin = buffer.find(' ', buffer.find('N'));
  begin = begin == std::string_view::npos ? buffer.size() : begin + 1;
  // The first star ends the text, where ParseNumbered takes the last: "N1 a*b*77" stores "a".
  const std::size_t star = buffer.find('*', begin);
  return buffer.substr(begin, star == std::string_view::npos ? std::string_view::npos
                                                             : star - begin);
}

}  // namespace printer_link
