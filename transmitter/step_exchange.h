// The one exchange of a step that opens the printer's port itself (the Z
// steps and the question whether a print from the card runs): one command
// on the fresh open, its lines judged until one decides, the port closed.
#ifndef PRINTER_LINK_TRANSMITTER_STEP_EXCHANGE_H_
#define PRINTER_LINK_TRANSMITTER_STEP_EXCHANGE_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/serial_port.h"
#include "transmitter/firmware_port.h"
#include "transmitter/quiet_start.h"
#include "transmitter/verdict.h"

namespace printer_link {

// How a step's exchange is bounded.
struct StepBounds {
  std::chrono::milliseconds silence{0};  // per read; kNoSilenceLimit: none
  std::chrono::milliseconds limit{0};    // the whole exchange
  QuietStart quiet;                      // before the command goes out
};

// On `port`, just opened: sends `line` on a quiet line, what came before it
// dropped as `earlier` says (an "ok" among it, a move's or one of an upload
// cut off, would pass for the answer), and reads lines into `judge` until
// one decides, which it stores in *decided when given; a board that
// rebooted on the open gets the command once more, and a file left saving
// is closed first (FirmwarePort). Closes `port`. False when the wait failed
// or the printer refused the line again after that close. Writes nothing to
// the status channels.
bool ExchangeOnFreshOpen(SerialPort* port, const StepBounds& bounds,
                         std::string_view line, FirmwarePort::Earlier earlier,
                         const std::function<Verdict(std::string_view)>& judge,
                         std::string* decided = nullptr);

// Sends `line` on `port`, just opened, as it is, and closes it: the
// printer's answer to a move is never read.
void SendOnFreshOpen(SerialPort* port, std::string_view line);

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_STEP_EXCHANGE_H_
