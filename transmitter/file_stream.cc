// Streaming the file's lines: plain ones stop-and-wait, numbered ones
// within a window booked on the firmware's own count (line_window.h), with
// "Pct:" progress; and the one rule that books every answer. The stream
// waits in no loop of its own: each pass of SendFile() fills the window and
// follows one event of the wire.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <string>

#include "transmitter/firmware_signs.h"
#include "transmitter/line_numbers.h"
#include "transmitter/numbered_carry.h"
#include "transmitter/reply.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {

namespace {

// Refusals in a row whose count did not read whole before the run gives up:
// noise that damages one line in a few would still let one through.
constexpr int kMaxUnreadableInRow = 10;

}  // namespace

StepEnd SerialFileTransmitter::SendFile() {
  const std::int64_t lines = GCodeNumberOfLines;
  run_.answer_wait = {.cancel = &IsCanceled};
  RestartAnswerWait();
  for (;;) {
    // Numbered, only the firmware's count says the file is on the card.
    if (Wire().numbers_file_lines() ? run_.window.stored() == lines
                                        : run_.window.taken() == lines) {
      ReportDueProgress();
      return StepEnd::kDone;
    }
    // Answers that came in one piece with the last are booked first: an
    // "ok" followed by a refusal would otherwise let a line out that the
    // refusal's emptied buffer then refuses too.
    const bool answers_waiting = Wire().LineWaiting();
    // Plain lines go stop-and-wait: nothing checks them, so nothing may be
    // sent ahead. Numbered lines fill the window.
    while (!answers_waiting && CurrentLine < lines &&
           run_.window.MayWrite(FileLineBytes(CurrentLine).size())) {
      SendCurrentLine();
    }
    if (Wire().numbers_file_lines() && !answers_waiting) {
      // Refused lines were dropped or will be refused: only the count can
      // tell. Once all is written, the count must say it was stored.
      // A board that stays deaf after a refusal is asked once it speaks
      // again (the refusal of a line behind empties its buffer) or the ask
      // is due.
      if (run_.window.NeedsQuestion() && !run_.question_held) {
        // Asked at once, the question would land behind those lines, and
        // the refusal of the first would drop it from the board's buffer.
        const Clock::time_point now = Clock::now();
        if (run_.question_at == FirmwarePort::kNever) run_.question_at = QuestionDue(now);
        if (now >= run_.question_at && !Wire().InputWaiting()) {
          AskForCount();
          // The ask that waited for this question is no longer due: left,
          // it would send a second one at once.
          RestartAsk();
        } else {
          run_.answer_wait.ask_at = std::min(run_.answer_wait.ask_at, run_.question_at);
        }
      } else if (CurrentLine == lines && run_.window.MayWrite(kCountQuestion.size())) {
        AskForCount();
      }
      if (!run_.window.NeedsQuestion()) run_.question_at = FirmwarePort::kNever;
    }
    if (StepEnd end = IsReadyToSend(); end != StepEnd::kDone) return end;
    if (IsCanceled) return StepEnd::kCanceled;
    ReportDueProgress();
  }
}

std::string_view SerialFileTransmitter::FileLineBytes(std::int64_t index) {
  return Wire().FileLine(index, CleanedGCodeLines.Line(static_cast<std::size_t>(index)));
}

void SerialFileTransmitter::SendCurrentLine() {
  const std::string_view line = FileLineBytes(CurrentLine);
  Wire().SendFileLine(CurrentLine, line);
  // Only numbered lines are paced: plain ones go stop-and-wait, never asked.
  if (Wire().numbers_file_lines()) {
    const Clock::time_point now = Clock::now();
    run_.pace.Wrote(now);
    run_.pace.LineWritten();
    run_.written_at[static_cast<std::size_t>(CurrentLine) % run_.written_at.size()] = now;
    // Refusals that stopped give the window back.
    if (CurrentLine % 64 == 0) FitWindowToBoard();
  }
  run_.window.Written(CurrentLine, line.size());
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

SerialFileTransmitter::Clock::time_point SerialFileTransmitter::QuestionDue(
    Clock::time_point now) const {
  Clock::time_point due = now + run_.pace.RoundTrip();
  // The line written last is refused no later than twice as long after its
  // write as the one the count refused was after its own (the board reads
  // it out only once that refusal is done); asked sooner, the question only
  // costs one more refusal.
  const std::int64_t refused = run_.window.stored();
  // Only the times of lines written lately are kept.
  if (refused <= PreviousLine &&
      PreviousLine - refused < static_cast<std::int64_t>(run_.written_at.size())) {
    auto written = [&](std::int64_t index) {
      return run_.written_at[static_cast<std::size_t>(index) % run_.written_at.size()];
    };
    const Clock::time_point refused_written = written(refused);
    if (refused_written.time_since_epoch().count() != 0 && refused_written <= now) {
      due = std::max(due, written(PreviousLine) + 2 * (now - refused_written));
    }
  }
  return std::min(due, now + run_.pace.AskAfter());
}

void SerialFileTransmitter::AskForCount() {
  Wire().Ask();
  run_.pace.Wrote(Clock::now());
  run_.window.Asked();
  run_.question_held = false;
  run_.question_at = FirmwarePort::kNever;
}

void SerialFileTransmitter::RestartAnswerWait() {
  run_.answer_wait.deadline = Clock::now() + options_.exchange_limit;
  RestartAsk();
}

void SerialFileTransmitter::RestartAsk() {
  // Without a deciding answer for as long as the link shows answers take,
  // the firmware is asked for its count: a question or lines it dropped with
  // its receive buffer would otherwise be waited for until the silence
  // limit. Asked sooner, a question only lands among the ones still due.
  // Asks that went unanswered wait longer each, but never past the most
  // any answer may take: a question lost to noise is asked again in time.
  const auto after = std::min<std::chrono::milliseconds>(
      run_.pace.AskAfter() * (1 << run_.unanswered_asks), AnswerPace::kMostAskAfter);
  run_.answer_wait.ask_at =
      Wire().numbers_file_lines() ? Clock::now() + after : FirmwarePort::kNever;
}

StepEnd SerialFileTransmitter::IsReadyToSend() {
  LineWindow::Booking booking;
  bool booked = false;
  const std::int64_t taken = run_.window.taken();
  const std::int64_t stored = run_.window.stored();
  if (StepEnd end = FollowNextEvent(&booking, &booked); end != StepEnd::kDone) return end;
  // The count question carried out as a command: the firmware saves no
  // more, so the file on its card is not ours, whatever "ok"s come.
  if (run_.saving_ended) return RefuseLine();
  if (!booked) return StepEnd::kDone;
  // Only answers that move the file on renew the exchange's limit: a
  // printer that answers without ever storing more cannot hold the run.
  if (run_.window.taken() > taken || run_.window.stored() > stored) {
    RestartAnswerWait();
  } else {
    RestartAsk();
  }
  return FollowBooking(booking);
}

StepEnd SerialFileTransmitter::FollowNextEvent(LineWindow::Booking* booking, bool* booked) {
  *booked = false;
  const FirmwarePort::Event event = Wire().Next(run_.answer_wait);
  switch (event.kind) {
    case FirmwarePort::Event::kLine:
      break;
    case FirmwarePort::Event::kAskDue:
      // The question the books wait for is due: asked by the stream.
      if (run_.question_at != FirmwarePort::kNever && Clock::now() >= run_.question_at) {
        return StepEnd::kDone;
      }
      AskForCount();
      // Asked again before any answer, the question waits twice as long:
      // each one the board reads costs it a refusal of its own.
      run_.unanswered_asks = std::min(run_.unanswered_asks + 1, 4);
      run_.asked_again = true;
      RestartAsk();
      return StepEnd::kDone;
    case FirmwarePort::Event::kCanceled:
      return StepEnd::kCanceled;
    case FirmwarePort::Event::kFailed:
    case FirmwarePort::Event::kRefused:  // no command is waiting
      return WaitFailed();
  }
  if (Wire().numbers_file_lines() && IsCommandAnswerToCountQuestion(event.line)) {
    run_.saving_ended = true;
    return StepEnd::kDone;
  }
  // Reports and busy lines are no answer and leave the wait as it was.
  if (ClassifyLine(event.line) == LineKind::kReport) return StepEnd::kDone;
  const Clock::time_point heard = Clock::now();
  Answer answer;
  if (StepEnd end = ReadAnswer(event.line, &answer); end != StepEnd::kDone) return end;
  if (Wire().numbers_file_lines()) NoteAnswerPace(heard, answer);
  // Line noise decides nothing: what a damaged answer was, the firmware's
  // count says once asked, as for a dropped one.
  if (answer.kind == Answer::kNoise) return StepEnd::kDone;
  if (answer.kind == Answer::kUnreadable) {
    run_.window.Unreadable();
    if (++run_.unreadable_in_row <= kMaxUnreadableInRow) {
      if (!run_.window.asking()) {
        AskForCount();
      } else {
        // Most likely the question's own answer, damaged: asked again once
        // the link's answers would have come, not after the backed-off wait.
        run_.unanswered_asks = 0;
      }
      RestartAsk();
      return StepEnd::kDone;
    }
    answer.kind = Answer::kOther;  // no count comes through: give up
  }
  if (answer.kind != Answer::kOk) run_.unreadable_in_row = 0;
  *booking = BookAnswer(answer);
  *booked = true;
  if (answer.kind == Answer::kCount && *booking != LineWindow::Booking::kUnreconciled &&
      run_.window.stored() != run_.refused_at) {
    // A line refused afresh: on a board deaf after refusals, lines in
    // flight may cost more than they save.
    run_.refused_at = run_.window.stored();
    run_.pace.LineRefused();
    FitWindowToBoard();
  }
  return StepEnd::kDone;
}

void SerialFileTransmitter::FitWindowToBoard() {
  const bool windowed = run_.window.capacity() > 0;
  run_.window.set_capacity(run_.pace.WindowPays(windowed ? 1 : 2) ? options_.numbered_window_bytes
                                                                  : 0);
}

void SerialFileTransmitter::NoteAnswerPace(Clock::time_point heard, const Answer& answer) {
  const bool refusal = answer.kind != Answer::kOk && answer.kind != Answer::kNoise;
  // Booked or not, something written may still be owed an answer.
  const bool owed = !run_.window.empty() || run_.window.asking();
  // The answer to a question asked twice times neither; until one that
  // times something comes, later asks keep their longer wait.
  const bool ambiguous = run_.asked_again && answer.kind == Answer::kQuestion;
  const bool deaf_known = run_.pace.DeafAfterRefusals();
  run_.pace.Heard(heard, refusal, owed, ambiguous);
  // Shown deaf just now: lines in flight may already cost more than they save.
  if (!deaf_known && run_.pace.DeafAfterRefusals()) FitWindowToBoard();
  if (!ambiguous) run_.unanswered_asks = 0;
  run_.asked_again = false;
  // A refusal on a board deaf after them holds the question the lines
  // behind it need until the board's next answer, which ends the hold.
  run_.question_held = !run_.question_held && refusal && run_.pace.DeafAfterRefusals();
}

StepEnd SerialFileTransmitter::ReadAnswer(std::string_view line, Answer* answer) {
  *answer = {};
  const LineKind kind = ClassifyLine(line);
  if (kind == LineKind::kAnswer) {
    answer->kind = Answer::kOk;
    // Read as one, the second would hold its line's room until a question.
    if (AreTwoOksJoined(line)) answer->oks = 2;
    return StepEnd::kDone;
  }
  if (kind != LineKind::kRefusal) {
    // An "ok" one byte off still frees its line's room (it would hold it
    // until a question): what was stored, only a count says.
    if (Wire().numbers_file_lines()) {
      answer->kind = IsOkOneByteOff(line) ? Answer::kOk : Answer::kNoise;
    }
    return StepEnd::kDone;
  }
  // "Error:...", "Resend: <k>", then an "ok" that belongs to the refusal:
  // read up to it, or it would be taken for a line's "ok". Plain lines:
  // only the request for line numbers is read on; anything else refuses
  // the line, whatever follows.
  if (std::int64_t last = 0; !Wire().numbers_file_lines() && !AsksForLineNumbers(line, &last)) {
    return StepEnd::kDone;
  }
  Refusal refusal;
  switch (Wire().ReadRefusal(line, run_.answer_wait, &refusal)) {
    case FirmwarePort::Event::kLine:
      break;
    case FirmwarePort::Event::kCanceled:
      return StepEnd::kCanceled;
    default:
      return WaitFailed();
  }
  *answer = AnswerOfRefusal(refusal, Wire().numbers_file_lines());
  return StepEnd::kDone;
}

SerialFileTransmitter::Answer SerialFileTransmitter::AnswerOfRefusal(const Refusal& refusal,
                                                                     bool numbered) {
  Answer answer{.kind = refusal.asks_for_numbers ? Answer::kQuestion : Answer::kCount,
                .last_line = refusal.last_line};
  // The firmware counts in a long: past the top its "Resend" wraps.
  const bool agree = refusal.states_count && refusal.resend &&
                     static_cast<std::uint64_t>(refusal.last_line) + 1 ==
                         static_cast<std::uint64_t>(refusal.resend_line);
  if (numbered) {
    // A count is taken only whole: one damaged digit would move the run to
    // another line. An error with no count at all refuses for good.
    if (!refusal.states_count && !refusal.resend) answer.kind = Answer::kOther;
    else if (!agree) answer.kind = Answer::kUnreadable;
  } else if (refusal.states_count) {
    // A resend of another line than the one after the count fits nothing.
    if (refusal.resend && !agree) answer.kind = Answer::kOther;
  } else if (refusal.resend && refusal.resend_line > INT64_MIN) {
    answer.last_line = refusal.resend_line - 1;
  } else {
    answer.kind = Answer::kOther;
  }
  return answer;
}

LineWindow::Booking SerialFileTransmitter::BookAnswer(const Answer& answer) {
  using Booking = LineWindow::Booking;
  Booking booking = Booking::kUnreconciled;
  std::int64_t count = 0;
  if (answer.kind == Answer::kOk) {
    booking = run_.window.Ok();
    for (int i = 1; i < answer.oks && booking == Booking::kTaken; ++i) booking = run_.window.Ok();
  } else if (answer.kind != Answer::kOther && !Wire().numbers_file_lines()) {
    StartNumbering(answer.last_line);
    if (Wire().numbers_file_lines()) booking = Booking::kCounted;
  } else if (answer.kind != Answer::kOther &&
             Wire().FileLineCount(answer.last_line, &count)) {
    booking = answer.kind == Answer::kQuestion ? run_.window.Answered(count)
                                               : run_.window.Refused(count);
  }
  CurrentLine = run_.window.next();
  return booking;
}

StepEnd SerialFileTransmitter::FollowBooking(LineWindow::Booking booking) {
  switch (booking) {
    case LineWindow::Booking::kTaken:
    case LineWindow::Booking::kStray:
    case LineWindow::Booking::kCounted:
    case LineWindow::Booking::kStale:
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
  SendErrorMessage(run_.carry_refused ? "PE2" : "PE10");
  return StepEnd::kRefused;
}

void SerialFileTransmitter::StartNumbering(std::int64_t last_line) {
  // Stock firmware stores no plain line while it saves: an "ok" one got
  // was stray, so the whole file goes again, numbered from after its count.
  std::int64_t first = 0;
  std::int64_t end = 0;
  if (__builtin_add_overflow(last_line, 1, &first) ||
      __builtin_add_overflow(first, GCodeNumberOfLines, &end) || first < 0) {
    run_.count_unusable = true;
    return;
  }
  // Numbered lines that would not store the file exactly never go out.
  if (!FileCarries(run_.carry, CleanedGCodeLines, first)) {
    run_.carry_refused = true;
    return;
  }
  Wire().NumberFileLinesFrom(first);
  run_.window.Restart();
  run_.window.set_capacity(options_.numbered_window_bytes);
}

}  // namespace printer_link
