// The upload-and-print run: clean the file, open the port, lead the firmware
// into a new SD file, stream the lines (plain ones stop-and-wait, numbered
// ones within a window) with progress and cancel, close the file, start the
// print.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "transmitter/line_numbers.h"
#include "transmitter/reply.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {

namespace {

// The lines written behind a refused one are refused too, each with its own
// request, or dropped unanswered with the rest of the board's receive
// buffer, as its firmware decides. Once the printer has been quiet this
// long, they were dropped.
constexpr std::chrono::milliseconds kDroppedLinesQuiet{300};

}  // namespace

bool SerialFileTransmitter::Upload(std::string path, std::string port) {
  UploadClaim claim = ClaimUpload();
  if (!claim.held()) {
    // A second upload would rewrite the running one's fields and lines.
    SendErrorMessage("PE1");
    return false;
  }
  return TransferFile(std::move(claim), std::move(path), std::move(port));
}

bool SerialFileTransmitter::TransferFile(UploadClaim claim, std::string path,
                                         std::string port) {
  if (claim.owner_ != this) return false;
  const UploadClaim held = std::move(claim);  // released when this returns
  GCodeFilePath = std::move(path);
  PortName = std::move(port);
  bool transferred = false;
  try {
    transferred = RunTransfer();
  } catch (...) {
    PanicBufferRecover("PE4");
  }
  ClearRunState();
  return transferred;
}

bool SerialFileTransmitter::RunTransfer() {
  run_ = {};
  if (!CleanGCodeFile()) return false;
  // With no line to send, the firmware would be left holding an empty file.
  if (CleanedGCodeLines.empty()) {
    SendErrorMessage("PE2");
    return false;
  }

  // The old reader points into the old port; drop it first.
  Reader.reset();
  std::unique_ptr<SerialPort> port = options_.open_serial_port(PortName);
  if (!port) {
    SendErrorMessage("PE1");
    return false;
  }
  UsbPort = std::move(port);
  UsbPort->SetDtr(true);
  Reader = std::make_unique<LineReader>(UsbPort.get());
  run_.first_after_open = true;

  // Each step writes its own status line where it fails; what follows a
  // step is decided here alone.
  StepEnd end = IsL2Working();
  if (end == StepEnd::kDone) end = InitSDCard();
  if (end == StepEnd::kDone) end = StartWritingSDCard();
  if (end == StepEnd::kDone) end = SendFile();
  if (end == StepEnd::kDone) end = StopWritingSDCard();
  // The whole file is on the card, closed: that is what "PM5" tells the
  // host, so a print that does not start (its code written) changes
  // nothing. Only a cancel while the printer talks without deciding stops.
  if (end == StepEnd::kDone && StartPrinting() == StepEnd::kCanceled) {
    end = StepEnd::kCanceled;
  }
  switch (end) {
    case StepEnd::kDone:
      break;
    case StepEnd::kFailed:
      return false;
    case StepEnd::kRefused:
      CleanUpPrinter(run_.file_open);
      return false;
    case StepEnd::kCanceled:
      SendProgramMessage("PM4");
      ResetFileTransmitter();
      return false;
  }

  UsbPort->SetDtr(false);
  CloseUSBPort();
  SendProgramMessage("PM5");
  return true;
}

StepEnd SerialFileTransmitter::SendFile() {
  while (run_.window.taken() < GCodeNumberOfLines) {
    // Plain lines go stop-and-wait: nothing checks them, so nothing may be
    // sent ahead. Numbered lines fill the window.
    while (CurrentLine < GCodeNumberOfLines &&
           run_.window.MayWrite(FileLineBytes(CurrentLine).size())) {
      SendCurrentLine();
    }
    if (StepEnd end = IsReadyToSend(); end != StepEnd::kDone) return end;
    if (IsCanceled) return StepEnd::kCanceled;
    ReportDueProgress();
  }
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
  ++CurrentLine;
  ReportDueProgress();
}

void SerialFileTransmitter::ReportDueProgress() {
  // A line's progress is due once it is sent and every line before it was
  // taken: where a stop-and-wait run would report it, so the host sees the
  // same lines, in the same order, whatever is in flight.
  const std::int64_t line = run_.progress_line;
  if (line != run_.window.taken() || line >= CurrentLine) return;
  ++run_.progress_line;

  // Exactly this order of double operations: the host has always seen the
  // values it gives (100 lines skip 7, 14, 28 and 55).
  double p = std::ceil(static_cast<double>(line) /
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

StepEnd SerialFileTransmitter::IsReadyToSend() {
  if (run_.window.OnlyRefusedInFlight() &&
      !Reader->WaitForInput(kDroppedLinesQuiet)) {
    run_.window.Quiet();
    return StepEnd::kDone;
  }
  auto judge = [](std::string_view line) {
    return IsUnpromptedReply(line) ? Verdict::kPassOver : Verdict::kDecides;
  };
  if (StepEnd end = AwaitDecision(judge, true); end != StepEnd::kDone) return end;
  return BookAnswer();
}

StepEnd SerialFileTransmitter::BookAnswer() {
  if (reply_.find("ok") == std::string::npos) return BookRefusal();
  // An "ok" for a line the printer refuses, or for none: taking it could
  // write a line twice or skip one.
  if (run_.window.Ok() != LineWindow::Booking::kTaken) return RefuseForGood();
  // A line gone back to may have been taken after all.
  CurrentLine = std::max(CurrentLine, run_.window.taken());
  return StepEnd::kDone;
}

StepEnd SerialFileTransmitter::BookRefusal() {
  if (!run_.numbered) {
    std::int64_t last = 0;
    if (!AsksForLineNumbers(reply_, &last)) return RefuseForGood();
    // Stop-and-wait until now: the line refused is the first not taken.
    run_.numbered = true;
    run_.first_number = last + 1 - run_.window.taken();
    run_.window.set_capacity(options_.numbered_window_bytes);
  }
  std::int64_t asked = 0;
  switch (ReadRefusal(&asked)) {
    case Refusal::kFailed:
      return StepEnd::kFailed;
    case Refusal::kRefused:
      return RefuseForGood();
    case Refusal::kResend:
      break;
  }
  switch (run_.window.Resend(asked - run_.first_number)) {
    case LineWindow::Booking::kGoBack:
      CurrentLine = run_.window.resend_from();
      return StepEnd::kDone;
    case LineWindow::Booking::kAlreadyBack:
      return StepEnd::kDone;
    case LineWindow::Booking::kTooManyResends:
      return RefuseLine();
    case LineWindow::Booking::kTaken:
    case LineWindow::Booking::kUnreconciled:
      break;
  }
  return RefuseForGood();
}

SerialFileTransmitter::Refusal SerialFileTransmitter::ReadRefusal(
    std::int64_t* asked) {
  // A refusal is "Error:...", "Resend: <k>", then an "ok" that belongs to the
  // refusal: read up to it, or it would be taken for a line's "ok".
  if (!reply_.starts_with("Error:") && !IsResendRequest(reply_, asked)) {
    return Refusal::kRefused;
  }
  bool resend_asked = IsResendRequest(reply_, asked);
  auto judge = [&](std::string_view line) {
    if (line.find("ok") != std::string_view::npos) return Verdict::kDecides;
    if (IsResendRequest(line, asked)) resend_asked = true;
    return Verdict::kPassOver;
  };
  if (AwaitDecision(judge, false) != StepEnd::kDone) return Refusal::kFailed;
  return resend_asked ? Refusal::kResend : Refusal::kRefused;
}

StepEnd SerialFileTransmitter::RefuseLine() {
  SendErrorMessage("PE10");
  return StepEnd::kRefused;
}

StepEnd SerialFileTransmitter::RefuseForGood() {
  run_.window.Answered();
  return RefuseLine();
}

void SerialFileTransmitter::ResetFileTransmitter() {
  // A cancel during the first steps may come before any file was opened.
  CleanUpPrinter(run_.file_requested);
  IsCanceled = false;
  if (run_.file_requested) PreviousFileName = Filename;
}

namespace {

using Clock = std::chrono::steady_clock;

// What is left of the clean-up's time; never zero, which means no limit.
std::chrono::milliseconds TimeLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

void SerialFileTransmitter::CleanUpPrinter(bool close_file) {
  const Clock::time_point deadline = Clock::now() + options_.cleanup_limit;
  StepEnd end = DrainInFlight(deadline);
  // Stock firmware takes the plain close while saving, numbered or not.
  if (end == StepEnd::kDone && close_file) {
    end = CloseSDFile(TimeLeft(deadline), false);
  }
  // A wait that failed has reported "PE4" and closed the port; a reset
  // there could only fail and report it again.
  if (end == StepEnd::kDone) ResetPrinter(TimeLeft(deadline));
  CloseUSBPort();
}

StepEnd SerialFileTransmitter::DrainInFlight(Clock::time_point deadline) {
  // Taken lines still get their "ok"s, refused ones their refusals; reading
  // them keeps them from being taken for the close's or the reset's answer.
  // Lines dropped with the board's receive buffer get nothing: a quiet
  // printer ends the wait for them.
  auto judge = [](std::string_view line) {
    return line.find("ok") != std::string_view::npos || line.starts_with("Error:") ||
                   line.starts_with("Resend:")
               ? Verdict::kDecides
               : Verdict::kPassOver;
  };
  while (!run_.window.empty()) {
    if (run_.window.OnlyRefusedInFlight() &&
        !Reader->WaitForInput(std::min(kDroppedLinesQuiet, TimeLeft(deadline)))) {
      break;
    }
    if (StepEnd end = AwaitDecision(judge, false, TimeLeft(deadline));
        end != StepEnd::kDone) {
      return end;
    }
    LineWindow::Booking booking = LineWindow::Booking::kUnreconciled;
    std::int64_t asked = 0;
    if (reply_.find("ok") != std::string::npos) {
      booking = run_.window.Ok();
    } else if (Refusal refusal = ReadRefusal(&asked); refusal == Refusal::kFailed) {
      return StepEnd::kFailed;
    } else if (refusal == Refusal::kResend) {
      booking = run_.window.Resend(asked - run_.first_number);
    }
    if (booking == LineWindow::Booking::kUnreconciled) run_.window.Answered();
  }
  return StepEnd::kDone;
}

void SerialFileTransmitter::PanicBufferRecover(
    std::string_view program_message) {
  SendProgramMessage(program_message);
  // Nothing may stay held or stale after a failure nobody reported: a held
  // port blocks the printer, and the run's state is cleared after this.
  CloseUSBPort();
}

void SerialFileTransmitter::ClearRunState() {
  CleanedGCodeLines.Clear();
  PortName.clear();
  CurrentLine = 0;
  PreviousLine = 0;
  FileTransferPercentage = 0;
}

SerialFileTransmitter::UploadClaim SerialFileTransmitter::ClaimUpload() {
  std::lock_guard<std::mutex> lock(upload_run_mutex_);
  if (upload_run_active_) return UploadClaim();
  upload_run_active_ = true;
  return UploadClaim(this);
}

SerialFileTransmitter::UploadClaim::~UploadClaim() {
  if (owner_) owner_->EndUploadRun();
}

void SerialFileTransmitter::RequestCancel() {
  std::lock_guard<std::mutex> lock(upload_run_mutex_);
  if (upload_run_active_) IsCanceled = true;
}

void SerialFileTransmitter::EndUploadRun() {
  // Together under the lock: a cancel that came after the run's last look at
  // the flag is dropped here rather than stopping the next upload.
  std::lock_guard<std::mutex> lock(upload_run_mutex_);
  IsCanceled = false;
  upload_run_active_ = false;
}

}  // namespace printer_link
