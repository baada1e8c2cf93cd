// The firmware dialogue that frames an upload: check, SD card start, open,
// close and print of the SD file, and the reset after a failure or cancel.
// Every exchange: maybe discard stale input, send one command, then read
// replies, passing over the ones it does not know, until one decides.
#include <chrono>
#include <cstdint>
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

void SerialFileTransmitter::SendLine(std::string_view gcodeLine) {
  UsbPort->Write(gcodeLine);
}

void SerialFileTransmitter::SendCommand(std::string_view name) {
  command_line_.assign(GCodeCommand(name));
  command_line_.push_back('\n');
  SendLine(command_line_);
}

void SerialFileTransmitter::SendCommand(std::string_view name,
                                        std::string_view argument) {
  command_line_.assign(GCodeCommand(name));
  command_line_.push_back(' ');
  command_line_.append(argument);
  command_line_.push_back('\n');
  SendLine(command_line_);
}

bool SerialFileTransmitter::ReadReply() {
  if (Reader->ReadLine(&reply_, options_.reply_silence_limit)) return true;
  SendErrorMessage("PE4");
  CloseUSBPort();
  return false;
}

bool SerialFileTransmitter::IsL2Working() {
  UsbPort->DiscardInput();
  SendCommand("L2");
  for (;;) {
    if (!ReadReply()) return false;
    if (TrimmedReply(reply_) == "ok") return true;
  }
}

bool SerialFileTransmitter::InitSDCard() {
  UsbPort->DiscardInput();
  SendCommand("InitSDCard");
  for (;;) {
    if (!ReadReply()) return false;
    std::string_view reply = EchoStrippedReply(reply_);
    if (reply == "SD init fail") {
      SendErrorMessage("PE9");
      ResetPrinter();
      CloseUSBPort();
      return false;
    }
    if (reply == "SD card ok") {
      // Only the very next line may confirm; anything else there is dropped.
      if (!ReadReply()) return false;
      if (TrimmedReply(reply_) == "ok") return true;
    }
  }
}

bool SerialFileTransmitter::StartWritingSDCard() {
  UsbPort->DiscardInput();
  std::string name = GenerateRandomString(6) + ".g";
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  Filename = name;
  SendCommand("StartWritingSD", Filename);

  const std::string write_error = "error writing to file: " + Filename;
  const std::string open_failed = "open failed, File: " + Filename + ".";
  bool unmatched_reply_seen = false;
  bool opened = false;
  for (;;) {
    if (!ReadReply()) return false;
    if (EchoStrippedReply(reply_) == write_error) {
      SendErrorMessage("PE10");
      ResetPrinter();
      CloseUSBPort();
      return false;
    }
    if (TrimmedReply(reply_) == open_failed) {
      SendErrorMessage("PE12");
      ResetPrinter();
      CloseUSBPort();
      return false;
    }
    if (reply_.find("Line Number is not Last Line Number+1") !=
        std::string::npos) {
      break;
    }
    if (TrimmedReply(reply_) == "ok") {
      // The firmware announces an opened file before its "ok"; a bare "ok"
      // answered something else.
      opened = unmatched_reply_seen;
      break;
    }
    unmatched_reply_seen = true;
  }
  if (opened) return true;

  // A file left open by a cancelled upload may be what blocks us; close it
  // blindly, since its reply cannot be told apart from the reset's.
  SendCommand("StopWritingSD", PreviousFileName);
  SendErrorMessage("PE6");
  ResetPrinter();
  CloseUSBPort();
  return false;
}

bool SerialFileTransmitter::StopWritingSDCard() {
  UsbPort->DiscardInput();
  SendCommand("StopWritingSD", Filename);
  for (;;) {
    if (!ReadReply()) return false;
    if (EchoStrippedReply(reply_) == "Missing error message !!!!!!!") {
      return false;
    }
    if (TrimmedReply(reply_) == "Done saving file.") return true;
  }
}

bool SerialFileTransmitter::StartPrinting() {
  SendCommand("StartPrinting", Filename);
  for (;;) {
    if (!ReadReply()) return false;
    if (TrimmedReply(reply_) == "ok") return true;
  }
}

void SerialFileTransmitter::ResetPrinter() {
  SendCommand("ResetPrinter");
  for (;;) {
    if (!ReadReply()) return;
    if (TrimmedReply(reply_) == "ok") return;
  }
}

}  // namespace printer_link
