// Z-offset calibration: read the probe offset, set and save a new one, home.
// Unlike an upload, every step opens the named port itself and closes it
// before returning, so the record's UsbPort and Reader are never touched.
#include <string>
#include <string_view>

#include "platform/line_reader.h"
#include "transmitter/gcode_commands.h"
#include "transmitter/reply.h"
#include "transmitter/reply_wait.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {

namespace {

// The wait of a step on a port it has just opened: a board that rebooted on
// the open greets instead of answering, and gets the command once more.
ReplyWait StepWait(const SerialFileTransmitter& t, SerialPort* port,
                   LineReader* reader, std::string_view line) {
  ReplyWait wait;
  wait.port = port;
  wait.reader = reader;
  wait.silence = t.options().reply_silence_limit;
  wait.limit = t.options().exchange_limit;
  wait.first_after_open = true;
  wait.command = line;
  return wait;
}

// Opens `name` for one step, or reports "PE1" and gives null.
std::unique_ptr<SerialPort> OpenForStep(SerialFileTransmitter* t,
                                        const std::string& name) {
  std::unique_ptr<SerialPort> port = t->ConnectToPrinter(name);
  if (!port) t->SendErrorMessage("PE1");
  return port;
}

// One step on a fresh open of `name`: sends `line`, waits for a reply that
// is exactly "ok" (so not "ok\r\n"), closes. Reports "PE1" when the port does
// not open and "PE4" when the wait fails.
bool SendAndWaitForOk(SerialFileTransmitter* t, const std::string& name,
                      const std::string& line) {
  std::unique_ptr<SerialPort> usbPort = OpenForStep(t, name);
  if (!usbPort) return false;
  LineReader bufferReader(usbPort.get());
  usbPort->Write(line);
  std::string reply;
  bool ok = AwaitReply(StepWait(*t, usbPort.get(), &bufferReader, line), &reply,
                       [](std::string_view r) {
                         return TrimmedReply(r) == "ok" ? Verdict::kDecides
                                                        : Verdict::kPassOver;
                       }) == WaitEnd::kDecided;
  if (!ok) t->SendErrorMessage("PE4");
  usbPort->Close();
  return ok;
}

// Sends one command line on a fresh open of `name` and closes at once; the
// printer's answer to a move is never read.
void SendMoveCommand(SerialFileTransmitter* t, const std::string& name,
                     std::string_view command) {
  std::unique_ptr<SerialPort> usbPort = OpenForStep(t, name);
  if (!usbPort) return;
  usbPort->Write(CommandLine(command));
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

  const std::string line = CommandLine("ReadZAxis");
  usbPort->Write(line);
  LineReader bufferReader(usbPort.get());
  // After the command, not before: whatever arrived until now is dropped,
  // and the report is the second line that comes after that.
  usbPort->DiscardInput();

  ReplyWait wait = StepWait(*this, usbPort.get(), &bufferReader, line);
  wait.discard_after_send = true;
  std::string reply;
  int lines = 0;
  WaitEnd end = AwaitReply(wait, &reply, [&](std::string_view) {
    return ++lines == 2 ? Verdict::kDecides : Verdict::kPassOver;
  });
  if (end != WaitEnd::kDecided) {
    SendErrorMessage("PE4");
    reply.clear();
  }
  usbPort->Close();
  return reply;
}

bool SerialFileTransmitter::SetZAxis(const std::string& offsetValue,
                                     const std::string& printerName) {
  // The value goes into the command line as it is; a line break in it would
  // send the printer a second command.
  if (offsetValue.find_first_of("\r\n") != std::string::npos) return false;
  return SendAndWaitForOk(this, printerName,
                          CommandLine("SetZAxis", offsetValue));
}

bool SerialFileTransmitter::SaveConfiguration(const std::string& printerName) {
  return SendAndWaitForOk(this, printerName,
                          CommandLine("SaveConfiguration"));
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
