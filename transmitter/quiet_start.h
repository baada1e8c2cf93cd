// The start of the first exchange after a port opens. A USB-serial bridge
// and the board keep what the board said while no program held the port
// (the answers to an upload that was cut off, the end of a print's notices)
// and hand it over after the next open, a bridge's latency timer later: an
// "ok" among it would pass for the answer to the command sent first.
#ifndef PRINTER_LINK_TRANSMITTER_QUIET_START_H_
#define PRINTER_LINK_TRANSMITTER_QUIET_START_H_

#include <chrono>

#include "platform/serial_port.h"

namespace printer_link {

// How long the line must be quiet before the first command goes out, and
// how long a printer that never stops talking may hold it in all.
struct QuietStart {
  // Before anything came. A bridge hands what it kept over one latency
  // timer (16 ms on common bridges) after the open, so a line still quiet
  // for two of them held nothing of it (kStepFirstQuiet); a board still
  // writing a queued line to a slow card may not have answered yet, which
  // only the full `quiet` waits out.
  std::chrono::milliseconds first{150};
  // Once a line that could be an answer came: a board still writing queued
  // lines to a slow card answers one in tens of milliseconds; a printing
  // board pauses half a second between its notices, so the line goes quiet
  // even then.
  std::chrono::milliseconds quiet{150};
  // Far above a reboot banner at 115200 baud, far below the silence limit.
  std::chrono::milliseconds limit{1500};
};

// Two latency timers of a common bridge: see QuietStart::first.
inline constexpr std::chrono::milliseconds kStepFirstQuiet{32};

// How the wait for a quiet line ended.
enum class QuietEnd {
  // Nothing that could be an answer came for `quiet`; or the port failed,
  // so nothing more will come, and the exchange's own first read reports it.
  kQuiet,
  kLimit,  // the printer was still talking when `limit` ran out
};

// Reads and drops what `port` receives until nothing has come for
// `figures.first` since the call, or no line for `figures.quiet` since the
// last one, but for lines a printer says on its own (temperature
// reports, busy and wait lines: IsUnpromptedReply), which a busy board
// sends every few milliseconds, and a print's notices (IsPrintNotice), such
// as the end of one that an upload started: none passes for an answer, and
// the "ok" that may follow one holds the start as any line does; or until
// `figures.limit` has passed since the call. What is left of a line at the
// end is dropped too. Writes nothing.
QuietEnd StartOnQuietLine(SerialPort* port, const QuietStart& figures);

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_QUIET_START_H_
