/*
 * Sorts one printer reply line by its text alone. No state is kept between calls, so the tests can
 * run in any order. Most compare the form TrimmedReply gives, while the two looser "ok" tests read
 * the raw line, where trailing line feeds change nothing. The returned views point into the
 * caller's line and must not outlive it.
 */
#include "transmitter/reply.h"

#include <cstddef>

namespace printer_link {

std::string_view TrimmedReply(std::string_view reply_line) {
  while (!reply_line.empty() && reply_line.back() == '\n') {
    reply_line.remove_suffix(1);
  }
  return reply_line;
}

std::string_view EchoStrippedReply(std::string_view reply_line) {
  constexpr std::string_view kEcho = "echo:";
  std::string_view trimmed = TrimmedReply(reply_line);
  if (trimmed.starts_with(kEcho)) trimmed.remove_prefix(kEcho.size());
  return trimmed;
}

bool ContainsOk(std::string_view reply_line) {
  return reply_line.find("ok") != std::string_view::npos;
}

bool StartsWithOk(std::string_view reply_line) {
  return reply_line.starts_with("ok");
}

bool IsExactOk(std::string_view reply_line) {
  return TrimmedReply(reply_line) == "ok";
}

bool IsOkOneByteOff(std::string_view reply_line) {
  const std::string_view reply = TrimmedReply(reply_line);
  // Exactly one byte may match: "oj" gives true != false, while "ok" and "OK" give equal sides.
  return reply.size() == 2 && (reply[0] == 'o') != (reply[1] == 'k');
}

bool AreTwoOksJoined(std::string_view reply_line) {
  const std::string_view reply = TrimmedReply(reply_line);
  // The size keeps the two matches from overlapping; without it a lone "ok" would pass.
  return reply.size() == 5 && reply.starts_with("ok") && reply.ends_with("ok");
}

bool IsUnpromptedReply(std::string_view reply_line) {
  // Comes first, so "T:210 ok" is refused despite its prefix.
  if (ContainsOk(reply_line)) return false;
  std::string_view reply = TrimmedReply(reply_line);
  if (!reply.empty() && reply.back() == '\r') reply.remove_suffix(1);
  return reply.starts_with("T:") || reply.starts_with(" T:") ||
         reply.starts_with("echo:busy:") || reply == "wait";
}

bool IsPrintNotice(std::string_view reply_line) {
  std::string_view reply = TrimmedReply(reply_line);
  // Lets "File selected\r\n" meet the whole-line comparison below.
  if (!reply.empty() && reply.back() == '\r') reply.remove_suffix(1);
  return reply.starts_with("File opened: ") || reply == "File selected" ||
         reply == "Done printing file";
}

bool IsOffsetReport(std::string_view reply_line) {
  const std::string_view reply = EchoStrippedReply(reply_line);
  for (std::size_t z = reply.find('Z'); z != std::string_view::npos;
       z = reply.find('Z', z + 1)) {
    // "Z" starts a word and a number follows it ("Z:" and "XYZ" are no offset).
    if (z > 0 && reply[z - 1] != ' ') continue;
    // With "Z" last, z + 1 equals the size and substr gives an empty view.
    std::string_view number = reply.substr(z + 1);
    if (!number.empty() && (number[0] == '-' || number[0] == '+')) {
      number.remove_prefix(1);
    }
    if (!number.empty() && number[0] >= '0' && number[0] <= '9') return true;
  }
  return false;
}

}  // namespace printer_link
