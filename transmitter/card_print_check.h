// Whether a printer is free to be moved: stock firmware that prints from its
// card would home in the middle of the print, with the nozzle coming down
// where the part stands.
#ifndef PRINTER_LINK_TRANSMITTER_CARD_PRINT_CHECK_H_
#define PRINTER_LINK_TRANSMITTER_CARD_PRINT_CHECK_H_

#include <string>
#include <string_view>

#include "transmitter/firmware_signs.h"
#include "transmitter/reply_wait.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {

// The judge of an answer to "M27": keeps in *state what a line says of a
// print from the card, and decides on the exact "ok" that follows a state.
// An "ok" before any is an earlier command's, such as a move's that was
// still under way at the open.
Verdict JudgeCardPrintAnswer(std::string_view reply_line, CardPrint* state);

// Asks "M27" on a fresh open of `port_name`, on a quiet line, and reads the
// answer through its "ok" (an "ok" before the state belongs to an earlier
// command, so one with no state behind it within the quiet start's quiet
// time is the answer of a firmware that states none); closes the port.
// True when no print from the card runs ("Not SD printing", a firmware that
// knows no "M27" or states nothing). False, reported, when the printer is
// held: a print runs or is paused ("SD printing byte a/b"), or it talks for
// two seconds without stating anything (busy with a print's moves, a heater
// or homing): "PE1", as for a port held by an upload; when the port does
// not open ("PE1"); when it says nothing at all in those two seconds, or is
// refused again after a file left saving is closed ("PE4").
bool NoCardPrintRuns(SerialFileTransmitter* t, const std::string& port_name);

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_CARD_PRINT_CHECK_H_
