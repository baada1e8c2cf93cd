// The firmware dialogue that frames an upload: check, SD card start, open,
// close and print of the SD file, and the reset after a failure or cancel.
// Every exchange: send one command on the wire (which frames it and drops
// stale input where asked), then judge the lines of its one wait,
// passing over the ones it does not know, until one decides.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "transmitter/card_print_check.h"
#include "transmitter/firmware_signs.h"
#include "transmitter/gcode_commands.h"
#include "transmitter/line_numbers.h"
#include "transmitter/reply.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {

std::string GenerateRandomStringSeeded(std::int64_t length, std::int64_t seed) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::mt19937_64 generator(static_cast<std::uint64_t>(seed));
  std::string letters;
  for (std::int64_t i = 0; i < length; ++i) {
    std::uint64_t next = generator() >> 1;  // non-negative 63-bit number
    letters.push_back(kLetters[next % 52]);
  }
  return letters;
}

std::string GenerateRandomString(std::int64_t length) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return GenerateRandomStringSeeded(length, nanoseconds);
}

void SerialFileTransmitter::SendCommand(CommandName name,
                                        const FirmwarePort::SendOptions& options) {
  Wire().Send(GCodeCommand(name), options);
}

void SerialFileTransmitter::SendCommand(CommandName name, std::string_view argument,
                                        const FirmwarePort::SendOptions& options) {
  std::string text(GCodeCommand(name));
  text.push_back(' ');
  text.append(argument);
  Wire().Send(text, options);
}

FirmwarePort& SerialFileTransmitter::Wire() {
  if (!run_.wire || !run_.wire->Over(UsbPort.get(), Reader.get())) {
    run_.wire = std::make_unique<FirmwarePort>(UsbPort.get(), Reader.get(),
                                               options_.reply_silence_limit,
                                               options_.quiet_start,
                                               FirmwarePort::Start::kInUse);
  }
  return *run_.wire;
}

StepEnd SerialFileTransmitter::Fail(std::string_view code) {
  if (!code.empty()) SendErrorMessage(code);
  CloseUSBPort();
  return StepEnd::kFailed;
}

StepEnd SerialFileTransmitter::WaitFailed() {
  if (!run_.cleaning_up) return Fail("PE4");
  run_.cleanup_wait_failed = true;
  return StepEnd::kFailed;
}

namespace {

// A numbered command's answer is asked for once the line has been quiet
// this long behind it, twice as long before each next ask: an answer lost
// to noise would otherwise hold the step to the silence limit.
constexpr std::chrono::milliseconds kAnswerOverdue{500};
constexpr int kMostOverdueAsks = 4;

}  // namespace

StepEnd SerialFileTransmitter::AwaitDecision(
    const std::function<Verdict(std::string_view)>& judge,
    const WaitOptions& options) {
  FirmwarePort& wire = Wire();
  FirmwarePort::Wait wait{
      .deadline = Clock::now() + (options.limit > std::chrono::milliseconds::zero()
                                      ? options.limit
                                      : options_.exchange_limit),
      .cancel = options.cancelable ? &IsCanceled : nullptr};
  // Only a caller that can go on without the answer's words asks; the
  // count then tells whether the firmware took the command.
  const bool asks = options.answer_lost != nullptr && wire.command_number() >= 0;
  if (asks) *options.answer_lost = false;
  int asked = 0;        // questions sent
  int unanswered = 0;   // of them, not yet read
  // No sooner than the file's lines showed answers take: a board deaf
  // after refusals would be stalled again by every early question.
  const auto overdue = std::max<std::chrono::milliseconds>(kAnswerOverdue, run_.pace.AskAfter());
  auto next_ask = [&] {
    wait.ask_at = asked < kMostOverdueAsks ? Clock::now() + overdue * (1 << asked)
                                           : FirmwarePort::kNever;
  };
  if (asks) next_ask();
  int resends = 0;
  for (;;) {
    const FirmwarePort::Event event = wire.Next(wait);
    FirmwarePort::Event::Kind end = event.kind;
    if (end == FirmwarePort::Event::kAskDue && asks) {
      wire.AskOutOfTurn();
      ++asked;
      ++unanswered;
      next_ask();
      continue;
    }
    if (end == FirmwarePort::Event::kLine && wire.command_number() >= 0 &&
        ClassifyLine(event.line) == LineKind::kRefusal) {
      bool taken = false;
      end = FollowCommandRefusal(event.line, wait, options.any_number, &resends, &taken);
      if (end == FirmwarePort::Event::kLine) {
        if (unanswered > 0) --unanswered;
        // Asked, and the firmware has the command: its answer was lost.
        if (taken && asked > 0) {
          *options.answer_lost = true;
          return ReadQuestionsThrough(unanswered, wait);
        }
        if (asks && !taken) next_ask();  // sent again: its answer is due anew
        continue;
      }
    }
    switch (end) {
      case FirmwarePort::Event::kLine:
        break;
      case FirmwarePort::Event::kRefused:
        return StepEnd::kRefused;
      case FirmwarePort::Event::kCanceled:
        return StepEnd::kCanceled;
      case FirmwarePort::Event::kAskDue:  // no ask in a plain command's wait
      case FirmwarePort::Event::kFailed:
        return options.step_reports_failure ? StepEnd::kFailed : WaitFailed();
    }
    Verdict verdict = judge(event.line);
    if (verdict == Verdict::kDecides) return ReadQuestionsThrough(unanswered, wait);
    if (verdict == Verdict::kPassOver && wait.cancel != nullptr && *wait.cancel) {
      return StepEnd::kCanceled;
    }
  }
}

StepEnd SerialFileTransmitter::ReadQuestionsThrough(int unanswered,
                                                    const FirmwarePort::Wait& wait) {
  // The firmware answers in order: a question's refusal follows the
  // command's answer at once. Read here, it cannot pass for a refusal of
  // the next command; one lost is passed over there, as a copy's is.
  FirmwarePort::Wait look = wait;
  look.silence = kAnswerOverdue;
  look.ask_at = FirmwarePort::kNever;
  while (unanswered > 0) {
    const FirmwarePort::Event event = Wire().Next(look);
    if (event.kind == FirmwarePort::Event::kCanceled) return StepEnd::kCanceled;
    if (event.kind != FirmwarePort::Event::kLine) break;
    if (ClassifyLine(event.line) != LineKind::kRefusal) continue;
    Refusal refusal;
    if (Wire().ReadRefusal(event.line, look, &refusal) != FirmwarePort::Event::kLine) break;
    --unanswered;
  }
  return StepEnd::kDone;
}

FirmwarePort::Event::Kind SerialFileTransmitter::FollowCommandRefusal(
    std::string_view line, const FirmwarePort::Wait& wait, bool any_number,
    int* resends, bool* taken) {
  FirmwarePort& wire = Wire();
  Refusal refusal;
  if (auto end = wire.ReadRefusal(line, wait, &refusal); end != FirmwarePort::Event::kLine) {
    return end;
  }
  const Answer answer = AnswerOfRefusal(refusal, true);
  // An error that states no count refuses for good.
  if (answer.kind == Answer::kOther) return FirmwarePort::Event::kRefused;
  // The firmware has the command: the late refusal of a copy that came
  // after it, or a question's answer; it refuses nothing.
  *taken = answer.kind != Answer::kUnreadable && answer.last_line == wire.command_number();
  if (*taken) return FirmwarePort::Event::kLine;
  // Sent again while the count is where the dialogue put it, or when the
  // count did not read whole (a copy is taken or refused, never run
  // twice); only the count's reset may be asked for again under any count.
  const bool asked_again = any_number || answer.kind == Answer::kUnreadable ||
                           answer.last_line == wire.command_number() - 1;
  if (!asked_again || *resends == LineWindow::kMaxResends) {
    return FirmwarePort::Event::kRefused;
  }
  ++*resends;
  wire.Resend();
  return FirmwarePort::Event::kLine;
}

StepEnd SerialFileTransmitter::AwaitStepDecision(
    const std::function<Verdict(std::string_view)>& judge) {
  return AwaitDecision(judge, {.cancelable = true});
}

namespace {

// A plain command before the file's lines: what came before it goes, and a
// file left saving is closed (the first after the open starts on a quiet
// line).
constexpr FirmwarePort::SendOptions kStepCommand{
    .earlier = FirmwarePort::Earlier::kDropped, .close_left_file = true};

}  // namespace

StepEnd SerialFileTransmitter::IsL2Working() {
  SendCommand("L2", kStepCommand);
  const std::string_view check = GCodeCommand("L2");
  auto judge = [&](std::string_view line) {
    if (IsUnknownCommandReply(line, check)) run_.stock = true;
    return ExactOk(line);
  };
  StepEnd end = AwaitStepDecision(judge);
  if (end == StepEnd::kDone && !run_.stock) {
    // A bare "ok" may be an earlier command's (a move of a Z update still
    // homing at the open): stock firmware's answer to the check would
    // follow it at once.
    auto stock_answer = [&](std::string_view line) {
      if (IsUnknownCommandReply(line, check)) run_.stock = true;
      return run_.stock ? ExactOk(line) : Verdict::kPassOver;
    };
    end = AwaitDecision(stock_answer, {.cancelable = true,
                                       .limit = options_.quiet_start.quiet,
                                       .step_reports_failure = true});
    if (end == StepEnd::kFailed) end = StepEnd::kDone;  // nothing followed
  }
  if (end == StepEnd::kDone && run_.stock) RememberStockPort(PortName);
  if (end != StepEnd::kRefused) return end;
  // Still refused with the saved file closed: the printer does not answer
  // as one that can take an upload.
  return Fail("PE4");
}

StepEnd SerialFileTransmitter::ResetLineCount() {
  if (StepEnd end = SetLineCount(1, {.cancelable = true}); end != StepEnd::kRefused) {
    return end;
  }
  return Fail("PE4");
}

StepEnd SerialFileTransmitter::SetLineCount(std::int64_t next, WaitOptions options) {
  // Numbered itself, so noise on it is refused too; stock firmware takes
  // the reset under any number.
  Wire().NumberEveryLine(next - 1);
  Wire().Send(next == 1 ? std::string(kResetLineCount) : "M110 N" + std::to_string(next - 1));
  options.any_number = true;
  bool answer_lost = false;  // the count shows it taken: set all the same
  options.answer_lost = &answer_lost;
  return AwaitDecision(ExactOk, options);
}

StepEnd SerialFileTransmitter::CheckNotPrinting() {
  // Three asks at most, all within the one limit.
  constexpr int kAsks = 3;
  const Clock::time_point deadline = Clock::now() + kPrintStateLimit;
  CardPrint state = CardPrint::kUnstated;
  bool heard = false;
  StepEnd end = StepEnd::kFailed;
  for (int ask = 0; ask < kAsks && state == CardPrint::kUnstated; ++ask) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    bool answer_lost = false;
    // The reset takes its own, and so never reads this one.
    WaitOptions options{.cancelable = true, .limit = left, .step_reports_failure = true,
                        .answer_lost = &answer_lost};
    if (ask > 0) {
      // The same numbers again.
      end = SetLineCount(1, options);
      if (end != StepEnd::kDone) break;
    }
    Wire().Send(kSdPrintStatus);
    bool bare_ok = false;
    auto judge = [&](std::string_view line) {
      heard = true;
      return JudgeCardPrintAnswer(line, &state);
    };
    end = AwaitDecision(
        [&](std::string_view line) {
          bare_ok = state == CardPrint::kUnstated && IsExactOk(line);
          return bare_ok ? Verdict::kDecides : judge(line);
        },
        options);
    if (end != StepEnd::kDone) break;
    // Taken, its answer lost: the state is asked again.
    if (answer_lost) {
      heard = true;
      continue;
    }
    if (!bare_ok) continue;
    // An "ok" before any state: an earlier command's, with the state right
    // behind it, or this one's with the state lost to noise.
    const StepEnd look = AwaitDecision(
        judge, {.cancelable = true,
                .limit = std::min(options_.quiet_start.quiet, left),
                .step_reports_failure = true});
    if (look == StepEnd::kCanceled) return look;
    // "Not SD printing" whose "ok" is still to come is no print: the next
    // step passes over a lone "ok".
    if (state != CardPrint::kUnstated) end = StepEnd::kDone;
  }
  if (end == StepEnd::kDone && state == CardPrint::kNone) return end;
  if (end == StepEnd::kCanceled) return end;
  // Silent: gone. Printing, busy without a word of its state, or no clear
  // answer: a file opened for writing would end a print, so nothing more
  // is sent.
  if (end == StepEnd::kFailed && !heard) return Fail("PE4");
  return Fail("PE6");
}

StepEnd SerialFileTransmitter::InitSDCard() {
  // Numbered, an "ok" with noise before it and no "SD card ok" may hide
  // either answer: the command goes again, three times at most, under its
  // own number (the count set back first), so the file's numbers stay.
  constexpr int kTries = 3;
  const std::int64_t number = Wire().numbers_commands() ? Wire().next_command_number() : -1;
  for (int attempt = 1;; ++attempt) {
    bool unclear = false;
    StepEnd end = InitSDCardOnce(attempt < kTries && number > 0 ? &unclear : nullptr);
    if (!unclear) return end;
    end = SetLineCount(number, {.cancelable = true});
    if (end != StepEnd::kDone) return end == StepEnd::kRefused ? Fail("PE4") : end;
  }
}

StepEnd SerialFileTransmitter::InitSDCardOnce(bool* unclear) {
  SendCommand("InitSDCard", kStepCommand);
  bool card_ok_before = false;
  bool init_failed = false;
  bool noise = false;
  auto judge = [&](std::string_view line) {
    if (card_ok_before) {
      // Stock firmware may say it is busy or report temperatures in
      // between; otherwise only the very next line may confirm, and
      // anything else there is dropped.
      if (run_.stock && IsUnpromptedReply(line)) return Verdict::kReadOn;
      card_ok_before = false;
      return ExactOk(line);
    }
    std::string_view reply = EchoStrippedReply(line);
    init_failed = reply == "SD init fail";
    if (init_failed) return Verdict::kDecides;
    card_ok_before = reply == "SD card ok";
    if (card_ok_before) return Verdict::kReadOn;
    if (unclear != nullptr && noise && IsExactOk(line)) {
      *unclear = true;
      return Verdict::kDecides;
    }
    noise = noise || ClassifyLine(line) != LineKind::kReport;
    return Verdict::kPassOver;
  };
  bool answer_lost = false;
  StepEnd end = AwaitDecision(judge, {.cancelable = true, .answer_lost = &answer_lost});
  // Taken, its answer lost: only sending it again tells what the card said.
  if (answer_lost && unclear != nullptr) *unclear = true;
  if (unclear != nullptr && *unclear && end == StepEnd::kDone) return end;
  if (end != StepEnd::kDone && end != StepEnd::kRefused) return end;
  // Refused even with the saved file closed: the card was not started.
  if (end == StepEnd::kRefused || init_failed) {
    SendErrorMessage("PE9");
    return StepEnd::kRefused;
  }
  return StepEnd::kDone;
}

StepEnd SerialFileTransmitter::AskWhetherSaving(bool* saving) {
  // Three asks at most: an answer lost to noise is asked again.
  constexpr int kAsks = 3;
  constexpr std::chrono::milliseconds kAskLimit{1000};
  const std::int64_t last_command = Wire().command_number();
  for (int ask = 0; ask < kAsks; ++ask) {
    Wire().Ask();
    const FirmwarePort::Wait wait{.deadline = Clock::now() + kAskLimit, .cancel = &IsCanceled};
    for (bool unsettled = true; unsettled;) {
      const FirmwarePort::Event event = Wire().Next(wait);
      if (event.kind == FirmwarePort::Event::kCanceled) return StepEnd::kCanceled;
      if (event.kind != FirmwarePort::Event::kLine) break;  // quiet: ask again
      // Carried out, not refused: the firmware saves nothing.
      if (IsCommandAnswerToCountQuestion(event.line)) {
        *saving = false;
        return StepEnd::kDone;
      }
      if (ClassifyLine(event.line) != LineKind::kRefusal) continue;
      Refusal refusal;
      switch (Wire().ReadRefusal(event.line, wait, &refusal)) {
        case FirmwarePort::Event::kLine:
          break;
        case FirmwarePort::Event::kCanceled:
          return StepEnd::kCanceled;
        default:
          unsettled = false;
          continue;
      }
      // Refused as a plain line while saving, stating the count our
      // commands left: the file is open. Any other refusal asks again.
      const Answer answer = AnswerOfRefusal(refusal, true);
      if (answer.kind == Answer::kQuestion && answer.last_line == last_command) {
        // The file's first lines follow a refusal: whether the board
        // stalls after one, their answers show.
        run_.pace.Heard(Clock::now(), true, false, false);
        *saving = true;
        return StepEnd::kDone;
      }
      unsettled = false;
    }
  }
  return WaitFailed();
}

StepEnd SerialFileTransmitter::StartWritingSDCard() {
  std::string name = GenerateRandomString(6) + ".g";
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  Filename = name;
  SendCommand("StartWritingSD", Filename, kStepCommand);
  run_.file_requested = true;

  const std::string write_error = "error writing to file: " + Filename;
  const std::string open_failed = "open failed, File: " + Filename + ".";
  const std::string announcement = "Writing to file: " + Filename;
  bool announced = false;  // in those very words
  enum { kOpened, kWriteError, kOpenFailed, kNotOpened } outcome = kNotOpened;
  bool unmatched_reply_seen = false;
  auto judge = [&](std::string_view line) {
    if (EchoStrippedReply(line) == write_error) {
      outcome = kWriteError;
    } else if (TrimmedReply(line) == open_failed) {
      outcome = kOpenFailed;
    } else if (line.find("Line Number is not Last Line Number+1") !=
               std::string_view::npos) {
      outcome = kNotOpened;
    } else if (IsExactOk(line)) {
      // The firmware announces an opened file before its "ok"; a bare "ok"
      // answered something else.
      outcome = unmatched_reply_seen ? kOpened : kNotOpened;
    } else {
      // The first such line is the expected announcement, whose "ok" comes
      // next; only lines after it are passed over.
      Verdict verdict = unmatched_reply_seen ? Verdict::kPassOver : Verdict::kReadOn;
      // Stock firmware names the new file first ("Now fresh file").
      announced = announced || EchoStrippedReply(line) == announcement;
      unmatched_reply_seen = true;
      return verdict;
    }
    return Verdict::kDecides;
  };
  // Refused even with the saved file closed: nothing was opened.
  bool answer_lost = false;
  if (StepEnd end = AwaitDecision(judge, {.cancelable = true, .answer_lost = &answer_lost});
      end != StepEnd::kDone && end != StepEnd::kRefused) {
    return end;
  }
  // Taken, its answer lost: whether the firmware saves, it says below.
  if (answer_lost) outcome = kOpened;
  // Stock firmware runs a numbered line it does not save as a command: the
  // file's lines go only once it shows that it saves. The announcement of
  // this file's name, whole, shows it; anything less is asked (a question
  // costs a refusal, which some boards follow with a stall).
  if (outcome == kOpened && Wire().numbers_commands() && !announced) {
    bool saving = false;
    if (StepEnd end = AskWhetherSaving(&saving); end != StepEnd::kDone) return end;
    if (!saving) outcome = kNotOpened;
  }
  switch (outcome) {
    case kOpened:
      run_.file_open = true;
      return StepEnd::kDone;
    case kWriteError:
      SendErrorMessage("PE10");
      return StepEnd::kRefused;
    case kOpenFailed:
      SendErrorMessage("PE12");
      return StepEnd::kRefused;
    case kNotOpened:
      break;
  }
  // A file left open by a cancelled upload may be what blocks us; close it
  // blindly, since its reply cannot be told apart from the reset's.
  Wire().SendPlain();  // a plain close is taken in any state
  SendCommand("StopWritingSD", PreviousFileName);
  SendErrorMessage("PE6");
  return StepEnd::kRefused;
}

StepEnd SerialFileTransmitter::StopWritingSDCard() {
  bool saved = false;
  StepEnd end = CloseSDFile({.cancelable = true}, &saved);
  if (end == StepEnd::kRefused) return RefuseLine();
  if (end != StepEnd::kDone) return end;
  // "Missing error message": the firmware could not close the file and
  // says no more; there is no code for it and nothing left to send.
  if (!saved) return Fail("");
  run_.file_requested = run_.file_open = false;  // closed: nothing to clean up
  return StepEnd::kDone;
}

StepEnd SerialFileTransmitter::CloseSDFile(const WaitOptions& options, bool* saved) {
  // The numbered close follows the firmware's count, and a refusal that a
  // discard dropped would leave it waiting for ever: the wire drops earlier
  // input only before a plain one.
  SendCommand("StopWritingSD", Filename, {.earlier = FirmwarePort::Earlier::kDropped});
  // Stock firmware that saves no more takes the close as a command it
  // carries out, with a bare "ok".
  auto judge = [this, saved](std::string_view line) {
    *saved = TrimmedReply(line) == "Done saving file.";
    return *saved || EchoStrippedReply(line) == "Missing error message !!!!!!!" ||
                   (run_.saving_ended && IsExactOk(line))
               ? Verdict::kDecides
               : Verdict::kPassOver;
  };
  bool answer_lost = false;
  WaitOptions asking = options;
  asking.answer_lost = &answer_lost;
  const StepEnd end = AwaitDecision(judge, asking);
  // Taken while saving, the close ends the file whatever its answer said.
  if (answer_lost) *saved = !run_.saving_ended;
  return end;
}

StepEnd SerialFileTransmitter::StartPrinting() {
  SendCommand("StartPrinting", Filename);
  if (!Wire().numbers_commands()) return AwaitDecision(ExactOk, {.cancelable = true});
  // Stock firmware announces the print before its "ok"; an "ok" before the
  // announcement is the close's, and taking it would leave a refusal of
  // this command unread and the print never started.
  bool announced = false;
  auto judge = [&](std::string_view line) {
    announced = announced || IsPrintStartNotice(line, Filename);
    // Once announced, the print runs: an "ok" one byte off can only be
    // this command's, and asking the count of a printing board is slow.
    return announced && (IsExactOk(line) || IsOkOneByteOff(line)) ? Verdict::kDecides
                                                                  : Verdict::kPassOver;
  };
  bool answer_lost = false;  // taken: the print runs all the same
  return AwaitDecision(judge, {.cancelable = true, .answer_lost = &answer_lost});
}

StepEnd SerialFileTransmitter::ResetPrinter(std::chrono::milliseconds limit) {
  SendCommand("ResetPrinter");
  return AwaitDecision(ExactOk, {.limit = limit});
}

}  // namespace printer_link
