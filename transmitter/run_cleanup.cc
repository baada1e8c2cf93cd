// The best-effort end of an upload that stopped early (a cancel, a
// refusal): the answers in flight read, the SD file closed, the printer
// reset, the port closed; all within the clean-up limit.
#include <algorithm>
#include <chrono>

#include "transmitter/verdict.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {

void SerialFileTransmitter::ResetFileTransmitter() {
  // A cancel during the first steps may come before any file was opened.
  CleanUpPrinter(run_.file_requested);
  IsCanceled = false;
  if (run_.file_requested) PreviousFileName = Filename;
}

void SerialFileTransmitter::CleanUpPrinter(bool close_file) {
  const Clock::time_point deadline = Clock::now() + options_.cleanup_limit;
  StepEnd end = DrainInFlight(deadline);
  // Plain from here: stock firmware takes a plain close while it saves and
  // any plain line once it does not, whatever its count.
  Wire().SendPlain();
  bool saved = false;
  if (end == StepEnd::kDone && close_file) {
    end = CloseSDFile({.limit = TimeLeft(deadline)}, &saved);
  }
  // A wait that failed has reported "PE4" and closed the port; a reset
  // there could only fail and report it again.
  if (end != StepEnd::kFailed) ResetPrinter(TimeLeft(deadline));
  CloseUSBPort();
}

StepEnd SerialFileTransmitter::DrainInFlight(Clock::time_point deadline) {
  // Taken lines still get their "ok"s, refused ones their refusals, and a
  // refusal empties the board's receive buffer: the close must not go out
  // before them, or it could be dropped and its answer wait for ever.
  if (run_.window.empty() && !run_.window.asking()) return StepEnd::kDone;
  // Numbered, the answer to a question comes once the firmware has read
  // every line before it: then only "ok"s are left, which the close's wait
  // passes over.
  if (Wire().numbers_file_lines() && !run_.window.asking()) AskForCount();
  run_.answer_wait = {.deadline = deadline};
  RestartAsk();
  do {
    if (run_.window.NeedsQuestion()) AskForCount();
    LineWindow::Booking booking;
    bool booked = false;
    if (StepEnd end = FollowNextEvent(&booking, &booked); end != StepEnd::kDone) return end;
    if (!booked) continue;
    if (booking == LineWindow::Booking::kUnreconciled) run_.window.Dropped();
    RestartAsk();
  } while (Wire().numbers_file_lines() ? run_.window.asking() || run_.window.NeedsQuestion()
                    : !run_.window.empty());
  return StepEnd::kDone;
}

}  // namespace printer_link
