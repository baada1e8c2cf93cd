// The upload-and-print run: clean the file, open the port, lead the firmware
// into a new SD file, stream the lines stop-and-wait with progress and
// cancel, close the file, start the print.
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "transmitter/line_numbers.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {

namespace {

// How often the printer may ask for one line again before it counts as
// refused for good.
constexpr int kMaxResends = 10;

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
  first_after_open_ = true;
  canceled_in_dialogue_ = false;
  sd_file_requested_ = false;
  numbered_mode_ = false;

  // Each step has reported its own failure and closed the port; a cancel
  // seen while it waited is the run's to report.
  if (!IsL2Working() || !InitSDCard() || !StartWritingSDCard()) {
    if (canceled_in_dialogue_) {
      SendProgramMessage("PM4");
      ResetFileTransmitter();
    }
    return false;
  }

  for (;;) {
    SendCurrentLine();
    if (!IsReadyToSend()) return false;  // reported, the port closed
    if (IsCanceled) {
      SendProgramMessage("PM4");
      ResetFileTransmitter();
      return false;
    }
    if (CurrentLine >= GCodeNumberOfLines) break;
  }

  if (!StopWritingSDCard()) {
    CloseUSBPort();  // after "Missing error message" the port is still open
    return false;
  }
  StartPrinting();
  UsbPort->SetDtr(false);
  CloseUSBPort();
  SendProgramMessage("PM5");
  return true;
}

void SerialFileTransmitter::WriteFileLine(std::int64_t index) {
  std::string_view line = CleanedGCodeLines.Line(static_cast<std::size_t>(index));
  if (!numbered_mode_) {
    UsbPort->Write(line);
    return;
  }
  BuildNumberedLine(first_number_ + index, line, &numbered_line_);
  UsbPort->Write(numbered_line_);
}

void SerialFileTransmitter::SendCurrentLine() {
  WriteFileLine(CurrentLine);

  // Exactly this order of double operations: the host has always seen the
  // values it gives (100 lines skip 7, 14, 28 and 55).
  double p = std::ceil(static_cast<double>(CurrentLine) /
                       static_cast<double>(GCodeNumberOfLines) * 100.0);
  if (p > FileTransferPercentage || FileTransferPercentage == 0) {
    FileTransferPercentage = p;
    char progress[32] = "Pct:";
    auto [end, ec] = std::to_chars(progress + 4, progress + sizeof progress,
                                   static_cast<long long>(p));
    (void)ec;
    SendProgramMessage(std::string_view(progress, end - progress));
  }

  PreviousLine = CurrentLine;
  ++CurrentLine;
}

bool SerialFileTransmitter::IsReadyToSend() {
  std::int64_t sending = PreviousLine;  // the line this reply answers
  std::int64_t resent = -1;             // the line resent last, and how often
  int resends = 0;
  for (;;) {
    if (!ReadReply()) return false;  // "PE4" written, port closed
    if (reply_.find("ok") != std::string::npos) {
      if (sending == PreviousLine) return true;
      WriteFileLine(++sending);  // going on after an earlier line was resent
      continue;
    }
    std::int64_t last = 0;
    if (!numbered_mode_) {
      if (!AsksForLineNumbers(reply_, &last)) return RefuseLine();
      numbered_mode_ = true;
      first_number_ = last + 1 - sending;
    }
    std::int64_t asked = 0;
    switch (ReadRefusal(&asked)) {
      case Refusal::kFailed:
        return false;
      case Refusal::kRefused:
        return RefuseLine();
      case Refusal::kResend:
        break;
    }
    std::int64_t index = asked - first_number_;
    if (index < 0 || index > PreviousLine) return RefuseLine();
    resends = index == resent ? resends + 1 : 1;
    resent = index;
    if (resends > kMaxResends) return RefuseLine();
    sending = index;
    WriteFileLine(sending);
  }
}

SerialFileTransmitter::Refusal SerialFileTransmitter::ReadRefusal(
    std::int64_t* asked) {
  // A refusal is "Error:...", "Resend: <k>", then an "ok" that belongs to the
  // refused line: read up to it, or it would acknowledge the line sent next.
  if (!reply_.starts_with("Error:") && !IsResendRequest(reply_, asked)) {
    return Refusal::kRefused;
  }
  bool resend_asked = IsResendRequest(reply_, asked);
  auto judge = [&](std::string_view line) {
    if (line.find("ok") != std::string_view::npos) return Verdict::kDecides;
    if (IsResendRequest(line, asked)) resend_asked = true;
    return Verdict::kPassOver;
  };
  if (!AwaitDecision(judge, false)) return Refusal::kFailed;
  return resend_asked ? Refusal::kResend : Refusal::kRefused;
}

bool SerialFileTransmitter::RefuseLine() {
  SendErrorMessage("PE10");
  // Stock firmware takes the plain close while saving, numbered or not. A
  // printer that just refused a line gets no longer than the silence limit
  // in all to answer it, however much else it says meanwhile.
  bool port_lost = false;
  CloseSDFile(options_.reply_silence_limit, &port_lost);
  // A close that went unanswered has reported "PE4" and closed the port; a
  // reset there could only fail and report it again.
  if (!port_lost) ResetPrinter();
  CloseUSBPort();
  return false;
}

void SerialFileTransmitter::ResetFileTransmitter() {
  // A cancel during the first steps may come before any file was opened.
  bool port_lost = false;
  if (sd_file_requested_) CloseSDFile(options_.exchange_limit, &port_lost);
  if (!port_lost) ResetPrinter();  // as after a refused line
  CloseUSBPort();
  IsCanceled = false;
  if (sd_file_requested_) PreviousFileName = Filename;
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
