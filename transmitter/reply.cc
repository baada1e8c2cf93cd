#include "transmitter/reply.h"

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

bool IsUnpromptedReply(std::string_view reply_line) {
  std::string_view reply = TrimmedReply(reply_line);
  if (!reply.empty() && reply.back() == '\r') reply.remove_suffix(1);
  if (reply.find("ok") != std::string_view::npos) return false;
  return reply.starts_with("T:") || reply.starts_with(" T:") ||
         reply.starts_with("echo:busy:") || reply == "wait";
}

}  // namespace printer_link
