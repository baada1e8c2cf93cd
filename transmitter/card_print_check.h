// Whether a print from the card runs, asked with "M27" before a Z update:
// stock firmware that prints from its card would home in the middle of the
// print, with the nozzle coming down where the part stands.
#ifndef PRINTER_LINK_TRANSMITTER_CARD_PRINT_CHECK_H_
#define PRINTER_LINK_TRANSMITTER_CARD_PRINT_CHECK_H_

#include <string_view>

#include "platform/serial_port.h"
#include "transmitter/firmware_signs.h"
#include "transmitter/step_exchange.h"
#include "transmitter/verdict.h"

namespace printer_link {

// The judge of an answer to "M27": keeps in *state what a line says of a
// print from the card, and decides on the exact "ok" that follows a state.
// An "ok" before any is an earlier command's, such as a move's that was
// still under way at the open.
Verdict JudgeCardPrintAnswer(std::string_view reply_line, CardPrint* state);

// Asks "M27" on `port`, just opened (ExchangeOnFreshOpen), and closes it.
// kNone when no print from the card runs ("Not SD printing", or a firmware
// that knows no "M27"), kRunning when one runs or is paused ("SD printing
// byte a/b"), kUnstated when the wait failed or the printer refused the
// question again after a file left saving was closed.
CardPrint AskCardPrint(SerialPort* port, const StepBounds& bounds);

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_CARD_PRINT_CHECK_H_
