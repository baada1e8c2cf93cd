// Z-offset calibration: read the probe offset, set and save a new one, home.
// Unlike an upload, every step opens the named port itself and closes it
// before returning, so the record's UsbPort and Reader are never touched.
#include <string>
#include <string_view>

#include "platform/line_reader.h"
#include "transmitter/card_print_check.h"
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
  wait.close_abandoned_file = true;
  return wait;
}

// Opens `port_name` for one step, or reports "PE1" and gives null.
std::unique_ptr<SerialPort> OpenForStep(SerialFileTransmitter* t,
                                        const std::string& port_name) {
  std::unique_ptr<SerialPort> port = t->ConnectToPrinter(port_name);
  if (!port) t->SendErrorMessage("PE1");
  return port;
}

// One step on a fresh open of `port_name`: sends `line`, waits for a reply
// that is exactly "ok" (so not "ok\r\n"), closes. Reports "PE1" when the port
// does not open and "PE4" when the wait fails or the printer refuses the
// line even with a file it was left saving closed.
bool SendAndWaitForOk(SerialFileTransmitter* t, const std::string& port_name,
                      const std::string& line) {
  std::unique_ptr<SerialPort> port = OpenForStep(t, port_name);
  if (!port) return false;
  LineReader reader(port.get());
  // An "ok" that came before the command (a move's, or one for a line of an
  // upload cut off) would pass for its answer.
  StartOnQuietLine(port.get(), t->options().quiet_start);
  port->DiscardInput();
  port->Write(line);
  std::string reply;
  bool ok = AwaitReply(StepWait(*t, port.get(), &reader, line), &reply,
                       ExactOk) == WaitEnd::kDecided;
  if (!ok) t->SendErrorMessage("PE4");
  port->Close();
  return ok;
}

// Sends one command line on a fresh open of `port_name` and closes at once; the
// printer's answer to a move is never read.
void SendMoveCommand(SerialFileTransmitter* t, const std::string& port_name,
                     CommandName command) {
  std::unique_ptr<SerialPort> port = OpenForStep(t, port_name);
  if (!port) return;
  port->Write(CommandLine(command));
  port->Close();
}

}  // namespace

std::unique_ptr<SerialPort> SerialFileTransmitter::ConnectToPrinter(
    const std::string& port_name) {
  return options_.open_serial_port(port_name);
}

std::string SerialFileTransmitter::GetZOffsetValue(
    const std::string& port_name) {
  std::unique_ptr<SerialPort> port = ConnectToPrinter(port_name);
  if (!port) return "PE1";

  const std::string line = CommandLine("ReadZAxis");
  StartOnQuietLine(port.get(), options_.quiet_start);
  // What came before the command (the "ok"s and refusals of an upload cut
  // off) goes; its answer stays, however soon it comes.
  port->WriteDiscardingEarlierInput(line);
  LineReader reader(port.get());

  ReplyWait wait = StepWait(*this, port.get(), &reader, line);
  std::string reply;
  int lines = 0;
  WaitEnd end = AwaitReply(wait, &reply, [&](std::string_view r) {
    // Stock firmware states the offset on one line, maybe behind reports,
    // echo lines on other matters, the late answer to a print's start and
    // the "ok"s of lines still in flight; a firmware that does not gives its
    // value as the second line of its own. A refusal, such as one of a line
    // of an upload cut off, is never the value.
    if (IsUnpromptedReply(r) || IsPrintNotice(r) || StartsWithOk(r) ||
        r.starts_with("Error:")) {
      return Verdict::kPassOver;
    }
    if (IsOffsetReport(r)) return Verdict::kDecides;
    if (EchoStrippedReply(r) != TrimmedReply(r)) return Verdict::kPassOver;
    return ++lines == 2 ? Verdict::kDecides : Verdict::kPassOver;
  });
  if (end != WaitEnd::kDecided) {
    SendErrorMessage("PE4");
    reply.clear();
  }
  port->Close();
  return reply;
}

bool SerialFileTransmitter::SetZAxis(const std::string& offset_value,
                                     const std::string& port_name) {
  // The value goes into the command line as it is; a line break in it would
  // send the printer a second command.
  if (offset_value.find_first_of("\r\n") != std::string::npos) return false;
  return SendAndWaitForOk(this, port_name,
                          CommandLine("SetZAxis", offset_value));
}

bool SerialFileTransmitter::SaveConfiguration(const std::string& port_name) {
  return SendAndWaitForOk(this, port_name,
                          CommandLine("SaveConfiguration"));
}

bool SerialFileTransmitter::UpdateZAxis(const std::string& offset_value,
                                        const std::string& port_name) {
  // Homing in the middle of a print brings the nozzle down on the part,
  // whoever started the print; a value that sends nothing asks nothing.
  if (offset_value.find_first_of("\r\n") == std::string::npos &&
      !NoCardPrintRuns(this, port_name)) {
    return false;
  }
  if (!SetZAxis(offset_value, port_name)) return false;
  if (!SaveConfiguration(port_name)) return false;
  SendProgramMessage("PM3");
  DoAutoHome(port_name);
  MoveZAxisToHome(port_name);
  return true;
}

void SerialFileTransmitter::DoAutoHome(const std::string& port_name) {
  SendMoveCommand(this, port_name, "AutoHome");
}

void SerialFileTransmitter::MoveZAxisToHome(const std::string& port_name) {
  SendMoveCommand(this, port_name, "HomeZAxis");
}

}  // namespace printer_link
