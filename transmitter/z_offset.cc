// Z-offset calibration: read the probe offset, set and save a new one, home.
// Unlike an upload, every step opens the named port itself and closes it
// before returning, so the record's UsbPort and Reader are never touched.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transmitter/card_print_check.h"
#include "transmitter/gcode_commands.h"
#include "transmitter/reply.h"
#include "transmitter/serial_file_transmitter.h"
#include "transmitter/step_exchange.h"

namespace printer_link {

namespace {

// What the steps of one update share. On a port that has shown stock
// firmware its commands go numbered, so that one damaged on the wire is
// refused instead of carried out (a bit off turns "M851 Z-1.35" into
// "M851 Z-9.35", which "M500" would save); the count is reset once, by the
// first numbered command.
struct StepPlan {
  bool numbered = false;
  bool reset = true;       // numbered: the count is still to be reset
  std::int64_t next = 1;   // numbered: the next command's number
  // A step before read its answer through on this port: nothing an
  // earlier command said is left for a quiet start to wait out.
  bool line_quiet = false;
};

StepPlan PlanFor(const SerialFileTransmitter& t, const std::string& port_name) {
  return {.numbered = t.IsKnownStockPort(port_name)};
}

StepBounds BoundsOf(const TransmitterOptions& options, bool line_quiet = false) {
  StepBounds bounds{.silence = options.reply_silence_limit,
                    .limit = options.exchange_limit,
                    .quiet = options.step_quiet_start};
  if (line_quiet) bounds.quiet.first = bounds.quiet.quiet = std::chrono::milliseconds(0);
  return bounds;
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
                      const std::string& line, StepPlan* plan) {
  std::unique_ptr<SerialPort> port = OpenForStep(t, port_name);
  if (!port) return false;
  StepWire wire(port.get(), BoundsOf(t->options(), plan->line_quiet));
  const StepWire::End end =
      plan->numbered
          ? wire.ExchangeNumbered(line, plan->reset, &plan->next)
          : wire.Exchange(line, FirmwarePort::Earlier::kDropped, ExactOk);
  const bool ok = end == StepWire::End::kDecided;
  if (ok) plan->reset = false;
  plan->line_quiet = ok;
  if (!ok) t->SendErrorMessage("PE4");
  return ok;
}

// Sends one command line on a fresh open of `port_name` and closes at once; the
// printer's answer to a move is never read.
void SendMoveCommand(SerialFileTransmitter* t, const std::string& port_name,
                     CommandName command, StepPlan* plan) {
  std::unique_ptr<SerialPort> port = OpenForStep(t, port_name);
  if (!port) return;
  StepWire wire(port.get(), BoundsOf(t->options()));
  if (plan->numbered) {
    wire.SendNumbered(CommandLine(command), plan->reset, &plan->next);
    plan->reset = false;
  } else {
    wire.SendOnly(CommandLine(command));
  }
  plan->line_quiet = false;  // a move answers late
}

// True when no print from the card runs on `port_name`; else false after
// "PE1" (a print runs, the board is busy, or the port does not open) or
// "PE4" (no answer).
bool NoCardPrintRuns(SerialFileTransmitter* t, const std::string& port_name,
                     StepPlan* plan) {
  std::unique_ptr<SerialPort> port = OpenForStep(t, port_name);
  if (!port) return false;
  const CardPrintAnswer answer =
      plan->numbered
          ? AskCardPrintNumbered(port.get(), BoundsOf(t->options()), plan->reset, &plan->next)
          : AskCardPrint(port.get(), BoundsOf(t->options()));
  switch (answer) {
    case CardPrintAnswer::kNoPrint:
      plan->line_quiet = true;
      plan->reset = false;
      return true;
    case CardPrintAnswer::kPrinting:
    case CardPrintAnswer::kBusy:
      // The printer is held by what it does as a port is by an upload.
      t->SendErrorMessage("PE1");
      return false;
    case CardPrintAnswer::kNoAnswer:
      break;
  }
  t->SendErrorMessage("PE4");
  return false;
}

// Stock firmware states the offset on a line of its own, and a bit off on
// the way back is an offset still: a report counts once a second one says
// the same. Asks twice at once and once more when they differ or one is
// lost; true with the report in *report when two agree.
bool ReadAgreedOffset(StepWire* wire, std::string* report) {
  constexpr int kMostAsks = 3;
  const std::string ask = CommandLine("ReadZAxis");
  int asks = 2;
  wire->Start(ask + ask, FirmwarePort::Earlier::kDroppedAtWrite);
  std::vector<std::string> reports;
  auto ask_at = FirmwarePort::Clock::now() + kStepAskQuiet;
  for (;;) {
    const FirmwarePort::Event event = wire->Next(ask_at);
    if (event.kind == FirmwarePort::Event::kLine) {
      if (!IsOffsetReport(event.line)) continue;
      for (const std::string& earlier : reports) {
        if (earlier == event.line) {
          report->assign(event.line);
          return true;
        }
      }
      reports.emplace_back(event.line);
      // The other answer is on its way.
      if (static_cast<int>(reports.size()) < asks) continue;
    } else if (event.kind != FirmwarePort::Event::kAskDue) {
      return false;
    }
    if (asks == kMostAsks) return false;
    ++asks;
    wire->SendAgain(ask);
    ask_at = FirmwarePort::Clock::now() + kStepAskQuiet;
  }
}

bool SetOffset(SerialFileTransmitter* t, const std::string& offset_value,
               const std::string& port_name, StepPlan* plan) {
  // The value goes into the command line as it is; a line break in it would
  // send the printer a second command.
  if (offset_value.find_first_of("\r\n") != std::string::npos) return false;
  return SendAndWaitForOk(t, port_name, CommandLine("SetZAxis", offset_value), plan);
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
  int lines = 0;
  auto judge = [&](std::string_view r) {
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
  };
  // What came before the command (the "ok"s and refusals of an upload cut
  // off) goes; its answer stays, however soon it comes.
  std::string reply;
  StepWire wire(port.get(), BoundsOf(options_));
  const bool read =
      IsKnownStockPort(port_name)
          ? ReadAgreedOffset(&wire, &reply)
          : wire.Exchange(CommandLine("ReadZAxis"), FirmwarePort::Earlier::kDroppedAtWrite,
                          judge, &reply) == StepWire::End::kDecided;
  if (!read) {
    SendErrorMessage("PE4");
    reply.clear();
  }
  return reply;
}

bool SerialFileTransmitter::SetZAxis(const std::string& offset_value,
                                     const std::string& port_name) {
  StepPlan plan = PlanFor(*this, port_name);
  return SetOffset(this, offset_value, port_name, &plan);
}

bool SerialFileTransmitter::SaveConfiguration(const std::string& port_name) {
  StepPlan plan = PlanFor(*this, port_name);
  return SendAndWaitForOk(this, port_name, CommandLine("SaveConfiguration"), &plan);
}

bool SerialFileTransmitter::UpdateZAxis(const std::string& offset_value,
                                        const std::string& port_name) {
  StepPlan plan = PlanFor(*this, port_name);
  // Homing in the middle of a print brings the nozzle down on the part,
  // whoever started the print; a value that sends nothing asks nothing.
  if (offset_value.find_first_of("\r\n") == std::string::npos &&
      !NoCardPrintRuns(this, port_name, &plan)) {
    return false;
  }
  if (!SetOffset(this, offset_value, port_name, &plan)) return false;
  if (!SendAndWaitForOk(this, port_name, CommandLine("SaveConfiguration"), &plan)) {
    return false;
  }
  SendProgramMessage("PM3");
  SendMoveCommand(this, port_name, "AutoHome", &plan);
  SendMoveCommand(this, port_name, "HomeZAxis", &plan);
  return true;
}

void SerialFileTransmitter::DoAutoHome(const std::string& port_name) {
  StepPlan plan = PlanFor(*this, port_name);
  SendMoveCommand(this, port_name, "AutoHome", &plan);
}

void SerialFileTransmitter::MoveZAxisToHome(const std::string& port_name) {
  StepPlan plan = PlanFor(*this, port_name);
  SendMoveCommand(this, port_name, "HomeZAxis", &plan);
}

}  // namespace printer_link
