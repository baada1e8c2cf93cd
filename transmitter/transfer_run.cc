// The upload-and-print run: clean the file, open the port, lead the firmware
// into a new SD file, stream the lines stop-and-wait with progress and
// cancel, close the file, start the print.
#include <charconv>
#include <cmath>
#include <string>

#include "transmitter/serial_file_transmitter.h"

namespace printer_link {

bool SerialFileTransmitter::TransferFile() {
  bool transferred = false;
  try {
    transferred = RunTransfer();
  } catch (...) {
    PanicBufferRecover("PE4");
  }
  EndUploadRun();
  return transferred;
}

bool SerialFileTransmitter::RunTransfer() {
  if (!CleanGCodeFile()) {
    ClearRunState();
    return false;
  }
  // With no line to send, the firmware would be left holding an empty file.
  if (CleanedGCodeLines.empty()) {
    SendErrorMessage("PE2");
    ClearRunState();
    return false;
  }

  // The old reader points into the old port; drop it first.
  Reader.reset();
  std::unique_ptr<SerialPort> port = options_.open_serial_port(PortName);
  if (!port) {
    SendErrorMessage("PE1");
    ClearRunState();
    return false;
  }
  UsbPort = std::move(port);
  UsbPort->SetDtr(true);
  Reader = std::make_unique<LineReader>(UsbPort.get());

  // Each step has reported its own failure and closed the port.
  if (!IsL2Working() || !InitSDCard() || !StartWritingSDCard()) {
    ClearRunState();
    return false;
  }

  for (;;) {
    SendCurrentLine();
    if (!IsReadyToSend()) {
      CloseUSBPort();  // a refused line must not leave the printer held
      ClearRunState();
      return false;
    }
    if (IsCanceled) {
      SendProgramMessage("PM4");
      ResetFileTransmitter();
      return false;
    }
    if (CurrentLine >= GCodeNumberOfLines) break;
  }

  if (!StopWritingSDCard()) {
    CloseUSBPort();  // after "Missing error message" the port is still open
    ClearRunState();
    return false;
  }
  StartPrinting();
  UsbPort->SetDtr(false);
  CloseUSBPort();
  ClearRunState();
  SendProgramMessage("PM5");
  return true;
}

void SerialFileTransmitter::SendCurrentLine() {
  UsbPort->Write(CleanedGCodeLines.Line(static_cast<std::size_t>(CurrentLine)));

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
  if (!ReadReply()) return false;  // "PE4" written, port closed
  return reply_.find("ok") != std::string::npos;
}

void SerialFileTransmitter::ResetFileTransmitter() {
  StopWritingSDCard();
  ResetPrinter();
  CloseUSBPort();
  ClearRunState();
  IsCanceled = false;
  PreviousFileName = Filename;
}

void SerialFileTransmitter::PanicBufferRecover(std::string_view programMessage) {
  SendProgramMessage(programMessage);
  // Nothing may stay held or stale after a failure nobody reported: a held
  // port blocks the printer, old lines would be sent by the next upload.
  CloseUSBPort();
  ClearRunState();
}

void SerialFileTransmitter::ClearRunState() {
  CleanedGCodeLines.Clear();
  PortName.clear();
  CurrentLine = 0;
  PreviousLine = 0;
  FileTransferPercentage = 0;
}

bool SerialFileTransmitter::ClaimUploadRun() {
  std::lock_guard<std::mutex> lock(upload_run_mutex_);
  if (upload_run_active_) return false;
  upload_run_active_ = true;
  return true;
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
