// The upload-and-print run, top to bottom: clean the file, open the port,
// lead the firmware into a new SD file, stream the lines (file_stream.cc),
// close the file, start the print; and what every end of it leaves behind.
#include <string>
#include <utility>

#include "transmitter/serial_file_transmitter.h"

namespace printer_link {

namespace {

// Stock firmware gets "M110 N0", "M27", "M21" and "M28" numbered 0 to 3;
// the file's lines follow them.
constexpr std::int64_t kStockFirstFileNumber = 4;

}  // namespace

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
  // Whether numbered lines would store the file exactly is known now; it
  // counts once the run knows its lines go numbered.
  run_.carry = CheckFileCarry(CleanedGCodeLines);

  if (!OpenUploadPort()) return false;

  // Each step writes its own status line where it fails; what follows a
  // step is decided here alone.
  StepEnd end = OpenUploadFile();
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

bool SerialFileTransmitter::OpenUploadPort() {
  // The old reader points into the old port; drop it first. The wire that
  // points into both went with the last run's state.
  Reader.reset();
  std::unique_ptr<SerialPort> port = options_.open_serial_port(PortName);
  if (!port) {
    SendErrorMessage("PE1");
    return false;
  }
  UsbPort = std::move(port);
  UsbPort->SetDtr(true);
  Reader = std::make_unique<LineReader>(UsbPort.get());
  run_.wire = std::make_unique<FirmwarePort>(UsbPort.get(), Reader.get(),
                                             options_.reply_silence_limit,
                                             options_.quiet_start);
  return true;
}

StepEnd SerialFileTransmitter::OpenUploadFile() {
  StepEnd end = IsL2Working();
  // Stock firmware stores only numbered lines: a file they would not store
  // exactly is refused while only the check has gone out.
  if (end == StepEnd::kDone && run_.stock &&
      !FileCarries(run_.carry, CleanedGCodeLines, kStockFirstFileNumber)) {
    return Fail("PE2");
  }
  // Stock firmware: numbered from here on, its count starting at 0, and
  // not while it prints from its card.
  if (end == StepEnd::kDone && run_.stock) end = ResetLineCount();
  if (end == StepEnd::kDone && run_.stock) end = CheckNotPrinting();
  if (end == StepEnd::kDone) end = InitSDCard();
  if (end == StepEnd::kDone) end = StartWritingSDCard();
  if (end == StepEnd::kDone && Wire().numbers_commands()) {
    Wire().NumberFileLinesNext();
    run_.window.set_capacity(options_.numbered_window_bytes);
  }
  return end;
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

}  // namespace printer_link
