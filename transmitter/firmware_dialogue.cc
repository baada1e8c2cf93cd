// The firmware dialogue that frames an upload: check, SD card start, open,
// close and print of the SD file, and the reset after a failure or cancel.
// Every exchange: maybe discard stale input, send one command, then read
// replies, passing over the ones it does not know, until one decides.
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

void SerialFileTransmitter::SendLine(std::string_view gcode_line) {
  UsbPort->Write(gcode_line);
}

void SerialFileTransmitter::SendCommand(CommandName name) {
  SendCommandLine(GCodeCommand(name));
}

void SerialFileTransmitter::SendCommand(CommandName name,
                                        std::string_view argument) {
  std::string text(GCodeCommand(name));
  text.push_back(' ');
  text.append(argument);
  SendCommandLine(text);
}

void SerialFileTransmitter::SendCommandLine(std::string_view plain_line) {
  command_line_.assign(plain_line);
  if (!command_line_.ends_with('\n')) command_line_.push_back('\n');
  command_number_ = -1;
  if (run_.numbered_commands) {
    command_number_ = run_.next_number++;
    BuildNumberedLine(command_number_, plain_line, &command_line_);
  }
  SendLine(command_line_);
}

namespace {

// Reads the rest of the refusal that *reply starts, through the "ok" that
// belongs to it, and stores the line it asks for again in *asked (-1: none).
WaitEnd ReadRefusalToItsOk(ReplyWait wait, std::chrono::steady_clock::time_point deadline,
                           std::string* reply, std::int64_t* asked) {
  *asked = -1;
  IsResendRequest(*reply, asked);
  if (std::chrono::steady_clock::now() >= deadline) return WaitEnd::kFailed;
  wait.first_after_open = false;
  wait.limit = TimeLeft(deadline);
  return AwaitReply(wait, reply, [&](std::string_view line) {
    IsResendRequest(line, asked);
    return StartsWithOk(line) ? Verdict::kDecides : Verdict::kPassOver;
  });
}

}  // namespace

StepEnd SerialFileTransmitter::AwaitDecision(
    const std::function<Verdict(std::string_view)>& judge,
    const WaitOptions& options) {
  const Clock::time_point deadline =
      Clock::now() + (options.limit > std::chrono::milliseconds::zero()
                          ? options.limit
                          : options_.exchange_limit);
  ReplyWait wait;
  wait.port = UsbPort.get();
  wait.reader = Reader.get();
  wait.silence = options_.reply_silence_limit;
  wait.cancel = options.cancelable ? &IsCanceled : nullptr;
  wait.first_after_open = run_.first_after_open;
  wait.command = command_line_;
  // A numbered command is refused for noise, never for a missing number.
  wait.close_abandoned_file = options.close_abandoned_file && command_number_ < 0;
  run_.first_after_open = false;
  bool refused = false;
  auto numbered_judge = [&](std::string_view line) {
    refused = command_number_ >= 0 && IsRefusal(line);
    return refused ? Verdict::kDecides : judge(line);
  };
  // Only the count's reset itself may be asked for again under any number.
  const bool resets_count = command_line_.find(kResetLineCount) != std::string::npos;
  for (int resends = 0; Clock::now() < deadline; ++resends) {
    wait.limit = TimeLeft(deadline);
    refused = false;
    WaitEnd end = AwaitReply(wait, &reply_, numbered_judge);
    std::int64_t asked = -1;
    if (end == WaitEnd::kDecided && refused) {
      end = ReadRefusalToItsOk(wait, deadline, &reply_, &asked);
      if (end == WaitEnd::kDecided) end = WaitEnd::kRefused;
    }
    if (end == WaitEnd::kCanceled) return StepEnd::kCanceled;
    if (end == WaitEnd::kFailed) break;
    if (end == WaitEnd::kDecided) return StepEnd::kDone;
    // Refused: a file left saving still refused (the step reports), or
    // a numbered command, sent again while the count is where the dialogue
    // put it.
    if (!refused || (asked != command_number_ && !resets_count) ||
        resends == LineWindow::kMaxResends) {
      return StepEnd::kRefused;
    }
    SendLine(command_line_);
  }
  return WaitFailed();
}

StepEnd SerialFileTransmitter::WaitFailed() {
  if (run_.cleaning_up) {
    run_.cleanup_wait_failed = true;
    return StepEnd::kFailed;
  }
  SendErrorMessage("PE4");
  CloseUSBPort();
  return StepEnd::kFailed;
}

StepEnd SerialFileTransmitter::AwaitStepDecision(
    const std::function<Verdict(std::string_view)>& judge) {
  return AwaitDecision(judge, {.cancelable = true, .close_abandoned_file = true});
}

StepEnd SerialFileTransmitter::IsL2Working() {
  if (run_.first_after_open) StartOnQuietLine(UsbPort.get(), options_.quiet_start);
  UsbPort->DiscardInput();
  SendCommand("L2");
  const std::string_view check = GCodeCommand("L2");
  auto judge = [&](std::string_view line) {
    if (IsUnknownCommandReply(line, check)) run_.stock = true;
    return ExactOk(line);
  };
  StepEnd end = AwaitStepDecision(judge);
  if (end == StepEnd::kDone && run_.stock) RememberStockPort(PortName);
  if (end != StepEnd::kRefused) return end;
  // Still refused with the saved file closed: the printer does not answer
  // as one that can take an upload.
  SendErrorMessage("PE4");
  CloseUSBPort();
  return StepEnd::kFailed;
}

StepEnd SerialFileTransmitter::ResetLineCount() {
  // Numbered itself, so noise on it is refused too; stock firmware takes
  // a count reset under any number.
  run_.numbered_commands = true;
  run_.next_number = 0;
  SendCommandLine(kResetLineCount);
  if (StepEnd end = AwaitDecision(ExactOk, {.cancelable = true}); end != StepEnd::kRefused) {
    return end;
  }
  SendErrorMessage("PE4");
  CloseUSBPort();
  return StepEnd::kFailed;
}

StepEnd SerialFileTransmitter::CheckNotPrinting() {
  SendCommandLine(kSdPrintStatus);
  CardPrint state = CardPrint::kUnstated;
  auto judge = [&](std::string_view line) { return JudgeCardPrintAnswer(line, &state); };
  StepEnd end = AwaitDecision(judge, {.cancelable = true});
  if (end == StepEnd::kDone && state == CardPrint::kNone) return end;
  if (end == StepEnd::kFailed || end == StepEnd::kCanceled) return end;
  // Printing, or no clear answer: a file opened for writing would end the
  // print, so nothing more is sent.
  SendErrorMessage("PE6");
  CloseUSBPort();
  return StepEnd::kFailed;
}

StepEnd SerialFileTransmitter::InitSDCard() {
  // Numbered commands follow answers read whole; a discard could drop the
  // refusal of the one before.
  if (!run_.numbered_commands) UsbPort->DiscardInput();
  SendCommand("InitSDCard");
  bool card_ok_before = false;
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
    if (reply == "SD init fail") return Verdict::kDecides;
    card_ok_before = reply == "SD card ok";
    return card_ok_before ? Verdict::kReadOn : Verdict::kPassOver;
  };
  StepEnd end = AwaitStepDecision(judge);
  if (end != StepEnd::kDone && end != StepEnd::kRefused) return end;
  // Refused even with the saved file closed: the card was not started.
  if (end == StepEnd::kRefused || EchoStrippedReply(reply_) == "SD init fail") {
    SendErrorMessage("PE9");
    return StepEnd::kRefused;
  }
  return StepEnd::kDone;
}

StepEnd SerialFileTransmitter::StartWritingSDCard() {
  if (!run_.numbered_commands) UsbPort->DiscardInput();
  std::string name = GenerateRandomString(6) + ".g";
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  Filename = name;
  SendCommand("StartWritingSD", Filename);
  run_.file_requested = true;

  const std::string write_error = "error writing to file: " + Filename;
  const std::string open_failed = "open failed, File: " + Filename + ".";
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
      unmatched_reply_seen = true;
      return verdict;
    }
    return Verdict::kDecides;
  };
  // Refused even with the saved file closed: nothing was opened.
  if (StepEnd end = AwaitStepDecision(judge);
      end != StepEnd::kDone && end != StepEnd::kRefused) {
    return end;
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
  run_.numbered_commands = false;  // a plain close is taken in any state
  SendCommand("StopWritingSD", PreviousFileName);
  SendErrorMessage("PE6");
  return StepEnd::kRefused;
}

StepEnd SerialFileTransmitter::StopWritingSDCard() {
  StepEnd end = CloseSDFile({.cancelable = true});
  if (end == StepEnd::kRefused) return RefuseLine();
  if (end != StepEnd::kDone) return end;
  if (TrimmedReply(reply_) != "Done saving file.") {
    // "Missing error message": the firmware could not close the file and
    // says no more; there is no code for it and nothing left to send.
    CloseUSBPort();
    return StepEnd::kFailed;
  }
  run_.file_requested = run_.file_open = false;  // closed: nothing to clean up
  return StepEnd::kDone;
}

StepEnd SerialFileTransmitter::CloseSDFile(const WaitOptions& options) {
  // The numbered close follows the firmware's count, and a refusal that a
  // discard dropped would leave it waiting for ever.
  if (!run_.numbered_commands) UsbPort->DiscardInput();
  SendCommand("StopWritingSD", Filename);
  // Stock firmware that saves no more takes the close as a command it
  // carries out, with a bare "ok".
  auto judge = [this](std::string_view line) {
    return EchoStrippedReply(line) == "Missing error message !!!!!!!" ||
                   TrimmedReply(line) == "Done saving file." ||
                   (run_.saving_ended && IsExactOk(line))
               ? Verdict::kDecides
               : Verdict::kPassOver;
  };
  return AwaitDecision(judge, options);
}

StepEnd SerialFileTransmitter::StartPrinting() {
  SendCommand("StartPrinting", Filename);
  return AwaitDecision(ExactOk, {.cancelable = true});
}

StepEnd SerialFileTransmitter::ResetPrinter(std::chrono::milliseconds limit) {
  SendCommand("ResetPrinter");
  return AwaitDecision(ExactOk, {.limit = limit});
}

}  // namespace printer_link
