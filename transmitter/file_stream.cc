// Streaming the file's lines: plain ones stop-and-wait, numbered ones
// within a window booked on the firmware's own count (line_window.h), with
// "Pct:" progress; and the one rule that books every answer.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string>

#include "transmitter/firmware_signs.h"
#include "transmitter/line_numbers.h"
#include "transmitter/reply.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {

namespace {

// Without a deciding answer for this long, the firmware is asked for its
// count: a question or lines it dropped with its receive buffer would
// otherwise be waited for until the silence limit. It decides only when
// to ask, never what was stored.
constexpr std::chrono::milliseconds kAskAfter{300};

using Clock = std::chrono::steady_clock;

Verdict DecidesUnlessUnprompted(std::string_view line) {
  return IsUnpromptedReply(line) ? Verdict::kPassOver : Verdict::kDecides;
}

}  // namespace

StepEnd SerialFileTransmitter::SendFile() {
  const std::int64_t lines = GCodeNumberOfLines;
  for (;;) {
    // Numbered, only the firmware's count says the file is on the card.
    if (run_.numbered ? run_.window.stored() == lines : run_.window.taken() == lines) {
      ReportDueProgress();
      break;
    }
    // Plain lines go stop-and-wait: nothing checks them, so nothing may be
    // sent ahead. Numbered lines fill the window.
    while (CurrentLine < lines &&
           run_.window.MayWrite(FileLineBytes(CurrentLine).size())) {
      SendCurrentLine();
    }
    if (run_.numbered) {
      // Refused lines were dropped or will be refused: only the count can
      // tell. Once all is written, the count must say it was stored.
      if (run_.window.NeedsQuestion() ||
          (CurrentLine == lines && run_.window.MayWrite(kCountQuestion.size()))) {
        AskForCount();
      }
    }
    if (StepEnd end = IsReadyToSend(); end != StepEnd::kDone) return end;
    if (IsCanceled) return StepEnd::kCanceled;
    ReportDueProgress();
  }
  // The close goes numbered after the file's last line.
  if (run_.numbered_commands) run_.next_number = run_.first_number + lines;
  return StepEnd::kDone;
}

std::string_view SerialFileTransmitter::FileLineBytes(std::int64_t index) {
  std::string_view line = CleanedGCodeLines.Line(static_cast<std::size_t>(index));
  if (!run_.numbered) return line;
  // The window's check and the write that follows it take the same line.
  if (run_.enveloped != index) {
    BuildNumberedLine(run_.first_number + index, line, &numbered_line_);
    run_.enveloped = index;
  }
  return numbered_line_;
}

void SerialFileTransmitter::WriteFileLine(std::int64_t index) {
  const std::string_view line = FileLineBytes(index);
  UsbPort->Write(line);
  run_.window.Written(index, line.size());
}

void SerialFileTransmitter::SendCurrentLine() {
  WriteFileLine(CurrentLine);
  PreviousLine = CurrentLine;
  CurrentLine = run_.window.next();
  ReportDueProgress();
}

void SerialFileTransmitter::ReportDueProgress() {
  // A line's progress is due once it is sent and every line before it was
  // taken: where a stop-and-wait run would report it, so the host sees the
  // same lines, in the same order, whatever is in flight. One count can
  // make many lines due.
  for (; run_.progress_line <= run_.window.taken() && run_.progress_line < CurrentLine;
       ++run_.progress_line) {
    // Exactly this order of double operations: the host has always seen the
    // values it gives (100 lines skip 7, 14, 28 and 55).
    double p = std::ceil(static_cast<double>(run_.progress_line) /
                         static_cast<double>(GCodeNumberOfLines) * 100.0);
    if (p > FileTransferPercentage || FileTransferPercentage == 0) {
      FileTransferPercentage = p;
      char progress[32] = "Pct:";
      auto [end, ec] = std::to_chars(progress + 4, progress + sizeof progress,
                                     static_cast<long long>(p));
      (void)ec;
      SendProgramMessage(std::string_view(progress, end - progress));
    }
  }
}

void SerialFileTransmitter::AskForCount() {
  UsbPort->Write(kCountQuestion);
  run_.window.Asked();
}

StepEnd SerialFileTransmitter::IsReadyToSend() {
  const Clock::time_point deadline = Clock::now() + options_.exchange_limit;
  if (StepEnd end = AwaitAnswer(deadline, true); end != StepEnd::kDone) return end;
  Answer answer;
  if (StepEnd end = ReadAnswer(deadline, true, &answer); end != StepEnd::kDone) {
    return end;
  }
  return FollowBooking(BookAnswer(answer));
}

StepEnd SerialFileTransmitter::AwaitAnswer(Clock::time_point deadline,
                                           bool cancelable) {
  if (!run_.numbered) {
    return AwaitDecision(DecidesUnlessUnprompted,
                         {.cancelable = cancelable, .limit = TimeLeft(deadline)});
  }
  Clock::time_point heard = Clock::now();  // the last byte, for the silence limit
  Clock::time_point ask_at = heard + kAskAfter;
  for (;;) {
    const Clock::time_point silent_at = heard + options_.reply_silence_limit;
    if (Clock::now() >= std::min(deadline, silent_at)) break;
    const std::chrono::milliseconds slice = TimeLeft(std::min({ask_at, deadline, silent_at}));
    const LineReader::Input input = Reader->WaitForInput(slice);
    if (input == LineReader::Input::kFailed) break;
    if (input == LineReader::Input::kQuiet) {
      // Heard within kAskAfter, even from a printer that says nothing.
      if (cancelable && IsCanceled) return StepEnd::kCanceled;
      if (Clock::now() >= ask_at) {
        AskForCount();
        ask_at = Clock::now() + kAskAfter;
      }
      continue;
    }
    if (!Reader->ReadLine(&reply_, options_.reply_silence_limit, deadline)) break;
    heard = Clock::now();
    // Reports and busy lines are no answer and leave the question's time
    // as it was.
    if (DecidesUnlessUnprompted(reply_) == Verdict::kDecides) return StepEnd::kDone;
    if (cancelable && IsCanceled) return StepEnd::kCanceled;
  }
  SendErrorMessage("PE4");
  CloseUSBPort();
  return StepEnd::kFailed;
}

StepEnd SerialFileTransmitter::ReadAnswer(Clock::time_point deadline,
                                          bool cancelable, Answer* answer) {
  *answer = {};
  if (ContainsOk(reply_)) {
    answer->kind = Answer::kOk;
    return StepEnd::kDone;
  }
  std::int64_t last = 0;
  const bool question = AsksForLineNumbers(reply_, &last);
  bool stated = question || StatesLastLine(reply_, &last);
  std::int64_t asked = 0;
  bool resend = IsResendRequest(reply_, &asked);
  // Plain lines: only the request for line numbers is read on; anything
  // else refuses the line, whatever follows.
  if (!run_.numbered && !question) return StepEnd::kDone;
  if (!IsRefusal(reply_)) return StepEnd::kDone;

  // "Error:...", "Resend: <k>", then an "ok" that belongs to the refusal:
  // read up to it, or it would be taken for a line's "ok".
  auto judge = [&](std::string_view line) {
    if (ContainsOk(line)) return Verdict::kDecides;
    if (IsResendRequest(line, &asked)) resend = true;
    return Verdict::kPassOver;
  };
  if (StepEnd end = AwaitDecision(judge, {.cancelable = cancelable, .limit = TimeLeft(deadline)});
      end != StepEnd::kDone) {
    return end;
  }
  if (!stated && resend && asked > INT64_MIN) {
    last = asked - 1;
    stated = true;
  }
  // A resend of another line than the one after the count fits nothing.
  if (!stated || (resend && (asked == INT64_MIN || asked - 1 != last))) {
    return StepEnd::kDone;
  }
  answer->kind = question ? Answer::kQuestion : Answer::kCount;
  answer->last_line = last;
  return StepEnd::kDone;
}

LineWindow::Booking SerialFileTransmitter::BookAnswer(const Answer& answer) {
  using Booking = LineWindow::Booking;
  Booking booking = Booking::kUnreconciled;
  std::int64_t count = 0;
  if (answer.kind == Answer::kOk) {
    booking = run_.window.Ok();
  } else if (answer.kind != Answer::kOther && !run_.numbered) {
    StartNumbering(answer.last_line);
    if (run_.numbered) booking = Booking::kCounted;
  } else if (answer.kind != Answer::kOther && CountOf(answer.last_line, &count)) {
    booking = answer.kind == Answer::kQuestion ? run_.window.Answered(count)
                                               : run_.window.Refused(count);
  }
  // The books say where the run goes on.
  CurrentLine = run_.window.next();
  return booking;
}

StepEnd SerialFileTransmitter::FollowBooking(LineWindow::Booking booking) {
  switch (booking) {
    case LineWindow::Booking::kTaken:
    case LineWindow::Booking::kStray:
    case LineWindow::Booking::kCounted:
      return StepEnd::kDone;
    case LineWindow::Booking::kTooManyResends:
      return RefuseLine();
    case LineWindow::Booking::kUnreconciled:
      break;
  }
  // It still answered a line: the oldest one leaves the books.
  run_.window.Dropped();
  return RefuseLine();
}

StepEnd SerialFileTransmitter::RefuseLine() {
  SendErrorMessage("PE10");
  return StepEnd::kRefused;
}

void SerialFileTransmitter::StartNumbering(std::int64_t last_line) {
  // Stock firmware stores no plain line while it saves: an "ok" one got
  // was stray, so the whole file goes again, numbered from after its count.
  std::int64_t first = 0;
  std::int64_t end = 0;
  if (__builtin_add_overflow(last_line, 1, &first) ||
      __builtin_add_overflow(first, GCodeNumberOfLines, &end) || first < 0) {
    return;
  }
  run_.numbered = true;
  run_.first_number = first;
  run_.enveloped = -1;
  run_.window.Restart();
  run_.window.set_capacity(options_.numbered_window_bytes);
}

bool SerialFileTransmitter::CountOf(std::int64_t last_line,
                                    std::int64_t* count) const {
  // Checked: a printer may state any number at all.
  std::int64_t behind = 0;
  return !__builtin_sub_overflow(last_line, run_.first_number, &behind) &&
         !__builtin_add_overflow(behind, 1, count);
}

}  // namespace printer_link
