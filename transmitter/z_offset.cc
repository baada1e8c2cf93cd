// Z-offset calibration: read the probe offset, set and save a new one, home.
// Unlike an upload, every step opens the named port itself and closes it
// before returning, so the record's UsbPort and Reader are never touched.
#include <string>

#include "platform/line_reader.h"
#include "transmitter/gcode_commands.h"
#include "transmitter/reply.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {

namespace {

// Reads reply lines until one is exactly "ok" (so not "ok\r\n"), passing
// over every other line. False when a read fails.
bool WaitForOk(LineReader* reader, std::chrono::milliseconds silence) {
  std::string line;
  for (;;) {
    if (!reader->ReadLine(&line, silence)) return false;
    if (TrimmedReply(line) == "ok") return true;
  }
}

// One step on a fresh open of `name`: sends `line`, waits for "ok", closes.
// Reports "PE1" when the port does not open and "PE4" when a read fails.
bool SendAndWaitForOk(SerialFileTransmitter* t, const std::string& name,
                      const std::string& line) {
  std::unique_ptr<SerialPort> usbPort = t->ConnectToPrinter(name);
  if (!usbPort) {
    t->SendErrorMessage("PE1");
    return false;
  }
  LineReader bufferReader(usbPort.get());
  usbPort->Write(line);
  bool ok = WaitForOk(&bufferReader, t->options().reply_silence_limit);
  if (!ok) t->SendErrorMessage("PE4");
  usbPort->Close();
  return ok;
}

// Sends one command line on a fresh open of `name` and closes at once; the
// printer's answer to a move is never read.
void SendMoveCommand(SerialFileTransmitter* t, const std::string& name,
                     std::string_view command) {
  std::unique_ptr<SerialPort> usbPort = t->ConnectToPrinter(name);
  if (!usbPort) {
    t->SendErrorMessage("PE1");
    return;
  }
  usbPort->Write(GCodeCommand(command) + "\n");
  usbPort->Close();
}

}  // namespace

std::unique_ptr<SerialPort> SerialFileTransmitter::ConnectToPrinter(
    const std::string& pName) {
  return options_.open_serial_port(pName);
}

std::string SerialFileTransmitter::GetZOffsetValue(const std::string& pName) {
  std::unique_ptr<SerialPort> usbPort = ConnectToPrinter(pName);
  if (!usbPort) return "PE1";

  usbPort->Write(GCodeCommand("ReadZAxis") + "\n");
  LineReader bufferReader(usbPort.get());
  // After the command, not before: whatever arrived until now is dropped,
  // and the report is the second line that comes after that.
  usbPort->DiscardInput();

  std::string line;
  for (int i = 0; i < 2; ++i) {
    if (!bufferReader.ReadLine(&line, options_.reply_silence_limit)) {
      SendErrorMessage("PE4");
      usbPort->Close();
      return std::string();
    }
  }
  usbPort->Close();
  return line;
}

bool SerialFileTransmitter::SetZAxis(const std::string& offsetValue,
                                     const std::string& printerName) {
  // The value goes into the command line as it is; a line break in it would
  // send the printer a second command.
  if (offsetValue.find_first_of("\r\n") != std::string::npos) return false;
  return SendAndWaitForOk(this, printerName,
                          GCodeCommand("SetZAxis") + offsetValue + "\n");
}

bool SerialFileTransmitter::SaveConfiguration(const std::string& printerName) {
  return SendAndWaitForOk(this, printerName,
                          GCodeCommand("SaveConfiguration") + "\n");
}

bool SerialFileTransmitter::UpdateZAxis(const std::string& offsetValue,
                                        const std::string& printerName) {
  if (!SetZAxis(offsetValue, printerName)) return false;
  if (!SaveConfiguration(printerName)) return false;
  SendProgramMessage("PM3");
  DoAutoHome(printerName);
  MoveZAxisToHome(printerName);
  return true;
}

void SerialFileTransmitter::DoAutoHome(const std::string& pName) {
  SendMoveCommand(this, pName, "AutoHome");
}

void SerialFileTransmitter::MoveZAxisToHome(const std::string& pName) {
  SendMoveCommand(this, pName, "HomeZAxis");
}

}  // namespace printer_link
