#include "transmitter/reply_wait.h"

#include "transmitter/gcode_commands.h"
#include "transmitter/line_numbers.h"
#include "transmitter/reply.h"

namespace printer_link {

namespace {

using Clock = std::chrono::steady_clock;

// The refusal of a plain line while the firmware checks line numbers:
// "Error:No Checksum with line number, Last Line: <n>", or its "Resend:"
// when the error line was discarded or came damaged.
bool IsLineNumberRequest(std::string_view reply) {
  std::int64_t number = 0;
  return AsksForLineNumbers(reply, &number) || IsResendRequest(reply, &number);
}

// Reads lines up to and including the next "ok"; false when a read fails.
bool ReadThroughOk(const ReplyWait& wait, std::string* reply,
                   Clock::time_point deadline) {
  do {
    if (!wait.reader->ReadLine(reply, wait.silence, deadline)) return false;
  } while (!StartsWithOk(*reply));
  return true;
}

// Ends a refusal for line numbers: its "ok" belongs to it. Then a plain
// "M29", which stock firmware takes while saving ("Done saving file.", then
// "ok") and answers with a bare "ok" otherwise.
bool CloseAbandonedFile(const ReplyWait& wait, std::string* reply,
                        Clock::time_point deadline) {
  if (!ReadThroughOk(wait, reply, deadline)) return false;
  wait.port->Write(CommandLine("StopWritingSD"));
  return ReadThroughOk(wait, reply, deadline);
}

}  // namespace

Verdict ExactOk(std::string_view reply) {
  return IsExactOk(reply) ? Verdict::kDecides : Verdict::kPassOver;
}

WaitEnd AwaitReply(const ReplyWait& wait, std::string* reply,
                   const std::function<Verdict(std::string_view)>& judge) {
  const bool limited = wait.limit > std::chrono::milliseconds::zero();
  // The reads end at the deadline too, so a line trickled in byte by byte
  // cannot outlast the exchange.
  const Clock::time_point deadline =
      limited ? Clock::now() + wait.limit : LineReader::kNoDeadline;
  bool may_resend = wait.first_after_open;
  bool file_closed = false;
  for (;;) {
    if (!wait.reader->ReadLine(reply, wait.silence, deadline)) {
      return WaitEnd::kFailed;
    }
    if (wait.close_abandoned_file && IsLineNumberRequest(*reply)) {
      if (file_closed) {
        // Its "ok" is read, so a reset that follows gets an answer of its own.
        return ReadThroughOk(wait, reply, deadline) ? WaitEnd::kRefused
                                                    : WaitEnd::kFailed;
      }
      file_closed = true;
      if (!CloseAbandonedFile(wait, reply, deadline)) return WaitEnd::kFailed;
      wait.port->WriteDiscardingEarlierInput(wait.command);
      continue;
    }
    if (may_resend && TrimmedReply(*reply) == kBootGreeting) {
      may_resend = false;
      // The banner follows the greeting; the board listens once it ends.
      while (wait.reader->ReadLine(reply, kBootQuiet, deadline)) {
      }
      if (limited && Clock::now() >= deadline) return WaitEnd::kFailed;
      wait.port->WriteDiscardingEarlierInput(wait.command);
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
