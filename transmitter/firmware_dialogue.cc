// The firmware dialogue that frames an upload: check, SD card start, open,
// close and print of the SD file, and the reset after a failure or cancel.
// Every exchange: maybe discard stale input, send one command, then read
// replies, passing over the ones it does not know, until one decides.
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "transmitter/gcode_commands.h"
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
  command_line_ = CommandLine(name);
  SendLine(command_line_);
}

void SerialFileTransmitter::SendCommand(CommandName name,
                                        std::string_view argument) {
  std::string blank_and_argument = " ";
  blank_and_argument.append(argument);
  command_line_ = CommandLine(name, blank_and_argument);
  SendLine(command_line_);
}

StepEnd SerialFileTransmitter::AwaitDecision(
    const std::function<Verdict(std::string_view)>& judge, bool cancelable,
    std::chrono::milliseconds limit, bool close_abandoned_file) {
  ReplyWait wait;
  wait.port = UsbPort.get();
  wait.reader = Reader.get();
  wait.silence = options_.reply_silence_limit;
  wait.limit = limit > std::chrono::milliseconds::zero() ? limit
                                                         : options_.exchange_limit;
  wait.cancel = cancelable ? &IsCanceled : nullptr;
  wait.first_after_open = run_.first_after_open;
  wait.command = command_line_;
  wait.close_abandoned_file = close_abandoned_file;
  run_.first_after_open = false;
  switch (AwaitReply(wait, &reply_, judge)) {
    case WaitEnd::kDecided:
      return StepEnd::kDone;
    case WaitEnd::kCanceled:
      return StepEnd::kCanceled;
    case WaitEnd::kRefused:
      return StepEnd::kRefused;  // the step reports its own code
    case WaitEnd::kFailed:
      break;
  }
  SendErrorMessage("PE4");
  CloseUSBPort();
  return StepEnd::kFailed;
}

StepEnd SerialFileTransmitter::AwaitStepDecision(
    const std::function<Verdict(std::string_view)>& judge) {
  return AwaitDecision(judge, true, {}, true);
}

StepEnd SerialFileTransmitter::IsL2Working() {
  UsbPort->DiscardInput();
  SendCommand("L2");
  StepEnd end = AwaitStepDecision(ExactOk);
  if (end != StepEnd::kRefused) return end;
  // Still refused with the saved file closed: the printer does not answer
  // as one that can take an upload.
  SendErrorMessage("PE4");
  CloseUSBPort();
  return StepEnd::kFailed;
}

StepEnd SerialFileTransmitter::InitSDCard() {
  UsbPort->DiscardInput();
  SendCommand("InitSDCard");
  bool card_ok_before = false;
  auto judge = [&](std::string_view line) {
    if (card_ok_before) {
      // Only the very next line may confirm; anything else there is dropped.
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
  UsbPort->DiscardInput();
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
  SendCommand("StopWritingSD", PreviousFileName);
  SendErrorMessage("PE6");
  return StepEnd::kRefused;
}

StepEnd SerialFileTransmitter::StopWritingSDCard() {
  if (StepEnd end = CloseSDFile({}, true); end != StepEnd::kDone) return end;
  if (TrimmedReply(reply_) != "Done saving file.") {
    // "Missing error message": the firmware could not close the file and
    // says no more; there is no code for it and nothing left to send.
    CloseUSBPort();
    return StepEnd::kFailed;
  }
  run_.file_requested = run_.file_open = false;  // closed: nothing to clean up
  return StepEnd::kDone;
}

StepEnd SerialFileTransmitter::CloseSDFile(std::chrono::milliseconds limit,
                                           bool cancelable) {
  UsbPort->DiscardInput();
  SendCommand("StopWritingSD", Filename);
  auto judge = [](std::string_view line) {
    return EchoStrippedReply(line) == "Missing error message !!!!!!!" ||
                   TrimmedReply(line) == "Done saving file."
               ? Verdict::kDecides
               : Verdict::kPassOver;
  };
  return AwaitDecision(judge, cancelable, limit);
}

StepEnd SerialFileTransmitter::StartPrinting() {
  SendCommand("StartPrinting", Filename);
  return AwaitDecision(ExactOk, true);
}

StepEnd SerialFileTransmitter::ResetPrinter(std::chrono::milliseconds limit) {
  SendCommand("ResetPrinter");
  return AwaitDecision(ExactOk, false, limit);
}

}  // namespace printer_link
