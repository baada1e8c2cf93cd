#include "transmitter/firmware_port.h"

#include <algorithm>

#include "transmitter/firmware_signs.h"
#include "transmitter/gcode_commands.h"
#include "transmitter/line_numbers.h"
#include "transmitter/numbered_carry.h"
#include "transmitter/reply.h"
#include "transmitter/verdict.h"

namespace printer_link {

namespace {

using Clock = FirmwarePort::Clock;
using End = FirmwarePort::Event::Kind;

// The refusal of a plain line while the firmware checks line numbers:
// "Error:No Checksum with line number, Last Line: <n>", or its "Resend:"
// when the error line was discarded or came damaged.
bool IsLineNumberRequest(std::string_view reply) {
  std::int64_t number = 0;
  return AsksForLineNumbers(reply, &number) || IsResendRequest(reply, &number);
}

}  // namespace

LineKind ClassifyLine(std::string_view reply_line) {
  if (ContainsOk(reply_line)) return LineKind::kAnswer;
  if (IsUnpromptedReply(reply_line)) return LineKind::kReport;
  if (IsRefusal(reply_line)) return LineKind::kRefusal;
  return LineKind::kNoise;
}

FirmwarePort::FirmwarePort(SerialPort* port, LineReader* reader,
                           std::chrono::milliseconds silence,
                           const QuietStart& quiet, Start start)
    : port_(port),
      reader_(reader),
      silence_(silence),
      quiet_(quiet),
      fresh_open_(start == Start::kFreshOpen) {}

// ---- Framing ---------------------------------------------------------------

void FirmwarePort::NumberEveryLine(std::int64_t next) {
  framing_ = Framing::kEveryLine;
  next_number_ = next;
}

void FirmwarePort::NumberFileLinesFrom(std::int64_t first) {
  if (framing_ == Framing::kPlain) framing_ = Framing::kFileLines;
  file_first_ = first;
  file_line_index_ = -1;
}

void FirmwarePort::SendPlain() { framing_ = Framing::kPlain; }

bool FirmwarePort::FileLineCount(std::int64_t last_line, std::int64_t* count) const {
  // Checked: a printer may state any number at all.
  std::int64_t behind = 0;
  return !__builtin_sub_overflow(last_line, file_first_, &behind) &&
         !__builtin_add_overflow(behind, 1, count);
}

void FirmwarePort::Frame(std::int64_t number, std::string_view line,
                         std::string* out) const {
  if (number >= 0) {
    BuildNumberedLine(number, line, out);
    return;
  }
  out->assign(line);
  if (!out->ends_with('\n')) out->push_back('\n');
}

// ---- Writes ----------------------------------------------------------------

void FirmwarePort::Send(std::string_view command, const SendOptions& options) {
  command_number_ = numbers_commands() ? next_number_++ : -1;
  Frame(command_number_, command, &command_);
  // The first command after the open is the one a rebooted board lost.
  const bool first = fresh_open_ && ++commands_sent_ == 1;
  greeting_expected_ = first;
  // A numbered command is refused for noise, never for a missing number.
  close_left_file_ = options.close_left_file && command_number_ < 0;
  left_file_closed_ = false;
  if (options.earlier != Earlier::kKept && command_number_ < 0) {
    if (first) StartOnQuietLine(port_, quiet_);
    if (options.earlier == Earlier::kDropped) port_->DiscardInput();
  }
  if (options.earlier == Earlier::kDroppedAtWrite && command_number_ < 0) {
    port_->WriteDiscardingEarlierInput(command_);
  } else {
    port_->Write(command_);
  }
  heard_ = Clock::now();
}

void FirmwarePort::Resend() {
  port_->Write(command_);
  heard_ = Clock::now();
}

std::string_view FirmwarePort::FileLine(std::int64_t index, std::string_view line) {
  if (!numbers_file_lines()) return line;
  if (file_line_index_ != index) {
    // Escaped where the firmware would store the bare line otherwise.
    BuildCarriedLine(file_first_ + index, line, &file_line_);
    file_line_index_ = index;
  }
  return file_line_;
}

void FirmwarePort::CommandAnswered() {
  // The file's lines and questions follow a command that was answered:
  // nothing they are told is its refusal or a reboot's greeting.
  greeting_expected_ = close_left_file_ = false;
}

void FirmwarePort::SendFileLine(std::int64_t index, std::string_view line) {
  CommandAnswered();
  port_->Write(FileLine(index, line));
  heard_ = Clock::now();
  // Whatever follows the file goes on from its last line's number.
  if (numbers_file_lines()) next_number_ = file_first_ + index + 1;
}

void FirmwarePort::Ask() {
  CommandAnswered();
  port_->Write(kCountQuestion);
}

void FirmwarePort::AskOutOfTurn() {
  std::string question;
  BuildNumberedLine(next_number_ + 1, kCountQuestion, &question);
  port_->Write(question);
}

bool FirmwarePort::InputWaiting() const {
  // The shortest wait a port can be asked for (zero would be none at all).
  return reader_->WaitForInput(std::chrono::milliseconds(1)) == LineReader::Input::kReady;
}

// ---- The wait --------------------------------------------------------------

FirmwarePort::Event FirmwarePort::ReadLine(const Wait& wait,
                                           std::chrono::milliseconds silence) {
  if (Clock::now() >= wait.deadline) return {};
  // Silence counts from the last line or line sent, not from an ask: a
  // printer that answers no question is as silent as one asked nothing.
  const Clock::time_point silent_at =
      silence == kNoSilenceLimit ? kNever : heard_ + silence;
  for (;;) {
    Clock::time_point until = std::min({wait.deadline, silent_at, wait.ask_at});
    if (wait.cancel != nullptr) {
      until = std::min(until, Clock::now() + LineReader::kCancelLook);
    }
    const LineReader::Input input = reader_->WaitForInput(
        until == kNever ? kNoSilenceLimit : TimeLeft(until));
    if (input == LineReader::Input::kFailed) return {};
    if (input == LineReader::Input::kReady) break;
    const Clock::time_point now = Clock::now();
    if (now >= wait.deadline || now >= silent_at) return {};
    if (wait.cancel != nullptr && *wait.cancel) return {End::kCanceled, {}};
    if (now >= wait.ask_at) return {End::kAskDue, {}};
  }
  // The reads end at the deadline too, so a line trickled in byte by byte
  // cannot outlast the exchange.
  LineReader::End end = LineReader::End::kFailed;
  if (wait.cancel != nullptr) {
    end = reader_->ReadLineUnless(*wait.cancel, &line_, silence, wait.deadline);
  } else if (reader_->ReadLine(&line_, silence, wait.deadline)) {
    end = LineReader::End::kLine;
  }
  if (end == LineReader::End::kCanceled) return {End::kCanceled, {}};
  if (end == LineReader::End::kFailed) return {};
  heard_ = Clock::now();
  return {End::kLine, line_};
}

bool FirmwarePort::EndsBetweenLines(const Wait& wait, Event::Kind* end) const {
  if (wait.cancel != nullptr && *wait.cancel) {
    *end = End::kCanceled;
    return true;
  }
  if (Clock::now() >= wait.deadline) {
    *end = End::kFailed;
    return true;
  }
  return false;
}

FirmwarePort::Event FirmwarePort::Next(const Wait& wait) {
  for (;;) {
    const Event event =
        ReadLine(wait, wait.silence == kPortSilence ? silence_ : wait.silence);
    if (event.kind != End::kLine) return event;
    End end = End::kLine;
    if (close_left_file_ && IsLineNumberRequest(event.line)) {
      if (left_file_closed_) {
        // Its "ok" is read, so a reset that follows gets an answer of its own.
        Refusal refusal;
        end = ReadRefusal(event.line, wait, &refusal);
        return {end == End::kLine ? End::kRefused : end, {}};
      }
      left_file_closed_ = true;
      end = CloseLeftFile(wait);
    } else if (greeting_expected_ && TrimmedReply(event.line) == kBootGreeting) {
      greeting_expected_ = false;
      end = AwaitBootQuiet(wait);
    } else {
      return event;
    }
    if (end != End::kLine) return {end, {}};
    // What came before answered nothing, or the refused first sending.
    port_->WriteDiscardingEarlierInput(command_);
    heard_ = Clock::now();
  }
}

FirmwarePort::Event::Kind FirmwarePort::ReadRefusal(std::string_view first_line,
                                                   const Wait& wait,
                                                   Refusal* refusal) {
  *refusal = {};
  // No ask is due inside a refusal: its answer would come after the "ok".
  // The firmware writes the rest of a refusal with its first line, so a
  // rest that does not come within kRefusalTail was lost to noise: the
  // refusal ends there, as if its "ok" had come.
  Wait bounds = wait;
  // Within the silence limit, or the limit would end the read first.
  const std::chrono::milliseconds tail =
      silence_ == kNoSilenceLimit ? kRefusalTail : std::min(kRefusalTail, silence_ / 2);
  bounds.ask_at = std::min(wait.deadline, Clock::now() + tail);
  refusal->asks_for_numbers = AsksForLineNumbers(first_line, &refusal->last_line);
  refusal->states_count = refusal->asks_for_numbers ||
                          StatesLastLine(first_line, &refusal->last_line);
  refusal->resend = IsResendRequest(first_line, &refusal->resend_line);
  return ReadThroughOk(bounds, refusal);
}

FirmwarePort::Event::Kind FirmwarePort::ReadThroughOk(const Wait& wait,
                                                     Refusal* refusal) {
  for (;;) {
    const Event event = ReadLine(wait, silence_);
    // Quiet past the wait's ask time: the rest of a refusal was lost.
    if (event.kind == End::kAskDue) return End::kLine;
    if (event.kind != End::kLine) return event.kind;
    // Its "ok" one byte off ends it too: read on, the refusal would take the
    // "ok" of a line written since, which would then hold room for ever.
    if (StartsWithOk(event.line) || IsOkOneByteOff(event.line)) return End::kLine;
    if (IsResendRequest(event.line, &refusal->resend_line)) refusal->resend = true;
    if (End end; EndsBetweenLines(wait, &end)) return end;
  }
}

FirmwarePort::Event::Kind FirmwarePort::CloseLeftFile(const Wait& wait) {
  // The refusal's own "ok" first; then a plain "M29", which stock firmware
  // takes while saving ("Done saving file.", then "ok") and answers with a
  // bare "ok" otherwise.
  Refusal refusal;
  if (End end = ReadThroughOk(wait, &refusal); end != End::kLine) return end;
  port_->Write(CommandLine("StopWritingSD"));
  // A board still writing queued lines to a slow card answers them first,
  // one "ok" each, ahead of the close: a bare "ok" is the close's only once
  // the line stays quiet behind it (the saving's end may have come damaged).
  bool saved = false;
  Wait look = wait;
  look.ask_at = kNever;
  for (;;) {
    const Event event = ReadLine(look, silence_);
    if (event.kind == End::kAskDue) return End::kLine;
    if (event.kind != End::kLine) return event.kind;
    look.ask_at = kNever;
    if (IsLineNumberRequest(event.line)) {
      // Plain lines sent with the refused one were refused too, before the
      // close was read: their refusals come ahead of its answer.
      if (End end = ReadThroughOk(wait, &refusal); end != End::kLine) return end;
    } else if (StartsWithOk(event.line)) {
      if (saved) return End::kLine;
      look.ask_at = std::min(wait.deadline, Clock::now() + kRefusalTail);
    } else {
      saved = TrimmedReply(event.line) == "Done saving file.";
    }
    if (End end; EndsBetweenLines(wait, &end)) return end;
  }
}

FirmwarePort::Event::Kind FirmwarePort::AwaitBootQuiet(const Wait& wait) {
  // The banner follows the greeting, and the board listens once it ends.
  for (;;) {
    const Event event = ReadLine(wait, kBootQuiet);
    if (event.kind == End::kCanceled) return End::kCanceled;
    if (event.kind != End::kLine) break;
    if (End end; EndsBetweenLines(wait, &end)) return end;
  }
  return Clock::now() >= wait.deadline ? End::kFailed : End::kLine;
}

}  // namespace printer_link
