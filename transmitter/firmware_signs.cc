/*
 * Classifies a single printer reply by its fixed wording and keeps no state between calls. Apart
 * from the "ok T:" check, which reads the raw line, the tests first strip the echo prefix and line
 * ending. CardPrintStated builds on two of the others to give a three-way answer.
 */
#include "transmitter/firmware_signs.h"

#include "transmitter/reply.h"

namespace printer_link {

namespace {

// Must run after EchoStrippedReply: with the line feed still there, back() would not be the
// carriage return.
std::string_view WithoutCarriageReturn(std::string_view reply) {
  if (!reply.empty() && reply.back() == '\r') reply.remove_suffix(1);
  return reply;
}

}  // namespace

bool IsPrintStartNotice(std::string_view reply_line, std::string_view name) {
  const std::string_view reply = WithoutCarriageReturn(EchoStrippedReply(reply_line));
  // The name is compared as a prefix because " Size: <n>" may follow it.
  auto names = [&](std::string_view prefix) {
    return reply.starts_with(prefix) && reply.substr(prefix.size()).starts_with(name);
  };
  return names("Now fresh file: ") || names("File opened: ") || reply == "File selected";
}

bool IsCommandAnswerToCountQuestion(std::string_view reply_line) {
  return reply_line.starts_with("ok T:");
}

bool IsUnknownCommandReply(std::string_view reply_line, std::string_view command) {
  constexpr std::string_view kUnknown = "Unknown command: ";
  std::string_view reply = WithoutCarriageReturn(EchoStrippedReply(reply_line));
  if (!reply.starts_with(kUnknown)) return false;
  reply.remove_prefix(kUnknown.size());
  // The size test keeps front() off an empty view and stops a lone quote counting as both.
  if (reply.size() >= 2 && reply.front() == '"' && reply.back() == '"') {
    reply = reply.substr(1, reply.size() - 2);
  }
  return reply == command;
}

bool IsSdPrintingReply(std::string_view reply_line) {
  constexpr std::string_view kPrinting = "SD printing byte ";
  std::string_view reply = WithoutCarriageReturn(EchoStrippedReply(reply_line));
  if (!reply.starts_with(kPrinting)) return false;
  reply.remove_prefix(kPrinting.size());
  const std::size_t slash = reply.find('/');
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // The npos test must come first: npos + 1 wraps to 0, so "5" without a slash would pass as both
  // counts.
  return slash != std::string_view::npos && digits(reply.substr(0, slash)) &&
         digits(reply.substr(slash + 1));
}

CardPrint CardPrintStated(std::string_view reply_line) {
  if (IsSdPrintingReply(reply_line)) return CardPrint::kRunning;
  // Only a refusal of M27 itself means no card print; an unknown "G802" stays kUnstated.
  if (WithoutCarriageReturn(EchoStrippedReply(reply_line)) == "Not SD printing" ||
      IsUnknownCommandReply(reply_line, kSdPrintStatus)) {
    return CardPrint::kNone;
  }
  return CardPrint::kUnstated;
}

}  // namespace printer_link
