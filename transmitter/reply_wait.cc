#include "transmitter/reply_wait.h"

#include "transmitter/reply.h"

namespace printer_link {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

WaitEnd AwaitReply(const ReplyWait& wait, std::string* reply,
                   const std::function<Verdict(std::string_view)>& judge) {
  const bool limited = wait.limit > std::chrono::milliseconds::zero();
  // The reads end at the deadline too, so a line trickled in byte by byte
  // cannot outlast the exchange.
  const Clock::time_point deadline =
      limited ? Clock::now() + wait.limit : LineReader::kNoDeadline;
  bool may_resend = wait.first_after_open;
  for (;;) {
    if (!wait.reader->ReadLine(reply, wait.silence, deadline)) {
      return WaitEnd::kFailed;
    }
    if (may_resend && TrimmedReply(*reply) == kBootGreeting) {
      may_resend = false;
      // The banner follows the greeting; the board listens once it ends.
      while (wait.reader->ReadLine(reply, kBootQuiet, deadline)) {
      }
      if (limited && Clock::now() >= deadline) return WaitEnd::kFailed;
      wait.port->Write(wait.command);
      if (wait.discard_after_send) wait.port->DiscardInput();
      continue;
    }
    Verdict verdict = judge(*reply);
    while (verdict == Verdict::kReadOn) {
      if (!wait.reader->ReadLine(reply, wait.silence, deadline)) {
        return WaitEnd::kFailed;
      }
      verdict = judge(*reply);
    }
    if (verdict == Verdict::kDecides) return WaitEnd::kDecided;
    if (wait.cancel != nullptr && *wait.cancel) return WaitEnd::kCanceled;
    if (limited && Clock::now() >= deadline) return WaitEnd::kFailed;
  }
}

}  // namespace printer_link
