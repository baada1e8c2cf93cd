#include "transmitter/reply_wait.h"

#include <algorithm>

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

using End = LineReader::End;

// Reads the next line into *reply within the wait's bounds; with a cancel
// flag the read hears it while the printer is quiet.
End ReadReply(const ReplyWait& wait, std::string* reply,
              Clock::time_point deadline, std::chrono::milliseconds silence) {
  if (wait.cancel != nullptr) {
    return wait.reader->ReadLineUnless(*wait.cancel, reply, silence, deadline);
  }
  return wait.reader->ReadLine(reply, silence, deadline) ? End::kLine
                                                         : End::kFailed;
}

// How the wait ends when a read brought no line.
WaitEnd EndOf(End read) {
  return read == End::kCanceled ? WaitEnd::kCanceled : WaitEnd::kFailed;
}

// After a line that decided nothing: true, with *end set, when the cancel
// or the limit ends the wait there.
bool EndsBetweenLines(const ReplyWait& wait, Clock::time_point deadline,
                      WaitEnd* end) {
  if (wait.cancel != nullptr && *wait.cancel) {
    *end = WaitEnd::kCanceled;
    return true;
  }
  if (deadline != LineReader::kNoDeadline && Clock::now() >= deadline) {
    *end = WaitEnd::kFailed;
    return true;
  }
  return false;
}

// Reads lines up to and including the next that starts with "ok": kDecided
// once it came, or how the wait ended before.
WaitEnd ReadThroughOk(const ReplyWait& wait, std::string* reply,
                      Clock::time_point deadline) {
  for (;;) {
    if (End read = ReadReply(wait, reply, deadline, wait.silence);
        read != End::kLine) {
      return EndOf(read);
    }
    if (StartsWithOk(*reply)) return WaitEnd::kDecided;
    if (WaitEnd end; EndsBetweenLines(wait, deadline, &end)) return end;
  }
}

// Ends a refusal for line numbers: its "ok" belongs to it. Then a plain
// "M29", which stock firmware takes while saving ("Done saving file.", then
// "ok") and answers with a bare "ok" otherwise. kDecided once both "ok"s
// came.
WaitEnd CloseAbandonedFile(const ReplyWait& wait, std::string* reply,
                           Clock::time_point deadline) {
  if (WaitEnd end = ReadThroughOk(wait, reply, deadline); end != WaitEnd::kDecided) {
    return end;
  }
  wait.port->Write(CommandLine("StopWritingSD"));
  return ReadThroughOk(wait, reply, deadline);
}

// Reads on until the board has been quiet for kBootQuiet: the banner
// follows its greeting, and it listens once that ends. kDecided then, or
// how the wait ended before.
WaitEnd AwaitBootQuiet(const ReplyWait& wait, std::string* reply,
                       Clock::time_point deadline) {
  End read;
  while ((read = ReadReply(wait, reply, deadline, kBootQuiet)) == End::kLine) {
    if (WaitEnd end; EndsBetweenLines(wait, deadline, &end)) return end;
  }
  if (read == End::kCanceled) return WaitEnd::kCanceled;
  if (deadline != LineReader::kNoDeadline && Clock::now() >= deadline) {
    return WaitEnd::kFailed;
  }
  return WaitEnd::kDecided;
}

}  // namespace

Verdict ExactOk(std::string_view reply) {
  return IsExactOk(reply) ? Verdict::kDecides : Verdict::kPassOver;
}

std::chrono::milliseconds TimeLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

WaitEnd AwaitReply(const ReplyWait& wait, std::string* reply,
                   const std::function<Verdict(std::string_view)>& judge) {
  // The reads end at the deadline too, so a line trickled in byte by byte
  // cannot outlast the exchange.
  const Clock::time_point deadline =
      wait.limit > std::chrono::milliseconds::zero() ? Clock::now() + wait.limit
                                                     : LineReader::kNoDeadline;
  bool may_resend = wait.first_after_open;
  bool file_closed = false;
  for (;;) {
    if (End read = ReadReply(wait, reply, deadline, wait.silence);
        read != End::kLine) {
      return EndOf(read);
    }
    // The recovery the line calls for, after which the command goes again.
    WaitEnd (*recovery)(const ReplyWait&, std::string*, Clock::time_point) = nullptr;
    if (wait.close_abandoned_file && IsLineNumberRequest(*reply)) {
      if (file_closed) {
        // Its "ok" is read, so a reset that follows gets an answer of its own.
        const WaitEnd end = ReadThroughOk(wait, reply, deadline);
        return end == WaitEnd::kDecided ? WaitEnd::kRefused : end;
      }
      file_closed = true;
      recovery = &CloseAbandonedFile;
    } else if (may_resend && TrimmedReply(*reply) == kBootGreeting) {
      may_resend = false;
      recovery = &AwaitBootQuiet;
    }
    if (recovery != nullptr) {
      if (WaitEnd end = recovery(wait, reply, deadline); end != WaitEnd::kDecided) {
        return end;
      }
      wait.port->WriteDiscardingEarlierInput(wait.command);
      continue;
    }
    Verdict verdict = judge(*reply);
    while (verdict == Verdict::kReadOn) {
      if (End read = ReadReply(wait, reply, deadline, wait.silence);
          read != End::kLine) {
        return EndOf(read);
      }
      verdict = judge(*reply);
    }
    if (verdict == Verdict::kDecides) return WaitEnd::kDecided;
    if (WaitEnd end; EndsBetweenLines(wait, deadline, &end)) return end;
  }
}

}  // namespace printer_link
