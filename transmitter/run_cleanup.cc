// The best-effort end of an upload that stopped early (a cancel, a
// refusal): the answers in flight read, the SD file closed, the printer
// reset, the port closed; all within the clean-up limit.
#include <algorithm>
#include <chrono>

#include "transmitter/firmware_signs.h"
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
  // Each step ends by its share of the limit, so the ones after it still
  // have time: a printer left saving blocks every later upload.
  const Clock::time_point start = Clock::now();
  auto share = [&](int eighths) { return start + options_.cleanup_limit * eighths / 8; };
  run_.cleaning_up = true;
  DrainInFlight(share(4));
  // Plain from here: stock firmware takes a plain close while it saves and
  // any plain line once it does not, whatever its count.
  Wire().SendPlain();
  bool saved = false;
  if (close_file) CloseSDFile({.limit = TimeLeft(share(6))}, &saved);
  if (run_.count_unusable) {
    // Only once the file is closed: a count reset sent while the firmware
    // saves would be stored in the file.
    Wire().Send(kResetLineCount);
    AwaitDecision(ExactOk, {.limit = TimeLeft(share(7))});
  }
  ResetPrinter(TimeLeft(share(8)));
  run_.cleaning_up = false;
  if (run_.cleanup_wait_failed) SendErrorMessage("PE4");
  CloseUSBPort();
}

StepEnd SerialFileTransmitter::DrainInFlight(Clock::time_point deadline) {
  // Taken lines still get their "ok"s, refused ones their refusals, and a
  // refusal empties the board's receive buffer: the close must not go out
  // before them, or it could be dropped and its answer wait for ever.
  // A firmware that saves no more runs what is in flight as commands: no
  // count is coming.
  if (run_.saving_ended || (run_.window.empty() && !run_.window.asking())) {
    return StepEnd::kDone;
  }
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
    // The question answered as a command (a file closed early): no count
    // will come.
    if (run_.saving_ended) return StepEnd::kDone;
    if (!booked) continue;
    // Books that cannot be reconciled tell nothing more of what is in flight.
    if (booking == LineWindow::Booking::kUnreconciled) return StepEnd::kDone;
    RestartAsk();
  } while (Wire().numbers_file_lines() ? run_.window.asking() || run_.window.NeedsQuestion()
                    : !run_.window.empty());
  return StepEnd::kDone;
}

}  // namespace printer_link
