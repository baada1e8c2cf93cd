// Whether a print from the card runs, asked with "M27" before a Z update:
// stock firmware that prints from its card would home in the middle of the
// print, with the nozzle coming down where the part stands.
#ifndef PRINTER_LINK_TRANSMITTER_CARD_PRINT_CHECK_H_
#define PRINTER_LINK_TRANSMITTER_CARD_PRINT_CHECK_H_

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/serial_port.h"
#include "transmitter/firmware_signs.h"
#include "transmitter/step_exchange.h"
#include "transmitter/verdict.h"

namespace printer_link {

// How long a printer may take to state whether it prints from its card. A
// board states it at once when idle; one that only says it is busy (a
// print's long moves fill its queue, a heater or homing blocks it), or whose
// state came damaged, for this long is held by what it does.
inline constexpr std::chrono::milliseconds kPrintStateLimit{2000};

// The judge of an answer to "M27": keeps in *state what a line says of a
// print from the card, and decides on the exact "ok" that follows a state.
// An "ok" before any is an earlier command's, such as a move's that was
// still under way at the open.
Verdict JudgeCardPrintAnswer(std::string_view reply_line, CardPrint* state);

// What the printer said to "M27".
enum class CardPrintAnswer {
  kNoPrint,   // "Not SD printing", "M27" unknown, or a bare "ok" with no state
  kPrinting,  // "SD printing byte a/b": a print runs or is paused
  kBusy,      // it talked for two seconds without stating anything
  kNoAnswer,  // silence, or refused again after a file left saving was closed
};

// Asks "M27" on `port`, just opened, on a quiet line, and reads the answer
// through its "ok" (an "ok" before the state belongs to an earlier command,
// so one with no state behind it within the quiet start's quiet time is the
// answer of a firmware that states none); closes the port. A board states
// its print at once when idle: the wait ends after two seconds at most
// (busy with a print's long moves, a heater or homing), or the exchange
// limit when that is shorter.
CardPrintAnswer AskCardPrint(SerialPort* port, const StepBounds& bounds);

// The same for a port known for stock firmware, where "M27" one bit off is
// "M25", a pause: the question goes numbered, so that damage is refused.
// First the upload's check goes plain (stock firmware knows no such
// command), which a file left saving refuses and has closed; its answer may
// take three times kPrintStateLimit, since a board printing long moves reads
// late (kNoAnswer after that; kBusy once the limit has passed on a board
// that says it is busy, or that said anything at all by the end). Then "M27" numbered *next, the count reset before it with
// `reset`, answered within kPrintStateLimit; a state lost to noise is asked
// again under the next number, three times at most. *next moves past every
// numbered line taken. A board that answered the check and then states
// nothing within the limit is kBusy.
CardPrintAnswer AskCardPrintNumbered(SerialPort* port, const StepBounds& bounds, bool reset,
                                     std::int64_t* next);

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_CARD_PRINT_CHECK_H_
