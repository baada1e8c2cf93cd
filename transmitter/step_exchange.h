// The one exchange of a step that opens the printer's port itself (the Z
// steps and the question whether a print from the card runs): one command
// on the fresh open, its lines judged until one decides.
#ifndef PRINTER_LINK_TRANSMITTER_STEP_EXCHANGE_H_
#define PRINTER_LINK_TRANSMITTER_STEP_EXCHANGE_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/line_reader.h"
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

using Judge = std::function<Verdict(std::string_view)>;

// How long a step's line may stay quiet before it asks again: far above a
// board's answer to a Z step, far below the silence limit.
inline constexpr std::chrono::milliseconds kStepAskQuiet{500};

// The wire over a port a step has just opened (not owned), which it closes
// when it goes. Writes nothing to the status channels.
class StepWire {
 public:
  StepWire(SerialPort* port, const StepBounds& bounds);
  ~StepWire();

  StepWire(const StepWire&) = delete;
  StepWire& operator=(const StepWire&) = delete;

  // How an exchange ended.
  enum class End {
    kDecided,   // a line decided
    kFailed,    // the wait failed: the port, the silence or the limit
    kRefused,   // refused for line numbers again after a left file's close
  };

  // Sends `line` on a quiet line, what came before it dropped as `earlier`
  // says (an "ok" among it, a move's or one of an upload cut off, would
  // pass for the answer), and reads lines into `judge` until one decides,
  // which it stores in *decided when given; a board that rebooted on the
  // open gets the command once more, and a file left saving is closed first
  // (FirmwarePort).
  End Exchange(std::string_view line, FirmwarePort::Earlier earlier,
               const Judge& judge, std::string* decided = nullptr);

  // After Exchange(): reads on into `judge`, each read within `silence`
  // and all within `limit`, until a line decides; nothing said now is a
  // refusal of the command or a reboot's greeting.
  End ReadOn(std::chrono::milliseconds silence, std::chrono::milliseconds limit,
             const Judge& judge);

  // Sends `line` as it is; the answer is never read (a move's).
  void SendOnly(std::string_view line);

  // ---- Stock firmware, numbered commands ----------------------------------
  // A plain line is carried out as it arrives, one bit off or not; a
  // numbered one is checked first, refused when damaged and sent again.
  // None of these waits for a quiet line: the step before read its answer
  // through, or the line was never quiet for a plain one either.

  // Sends `command` numbered *next and waits for its exact "ok"; with
  // `reset`, first resets the firmware's count to *next - 1 with "M110"
  // (numbered itself, so it too is refused rather than carried out damaged).
  // A refusal counts only when its count reads whole ("Last Line: L" and
  // "Resend: L+1"): L one short of the line in flight sends it again, L at
  // it has it taken (a copy's refusal, or the answer to a question), any
  // other starts again from the reset. Any other line is passed over. Once
  // the line stays quiet for kStepAskQuiet (set_ask_quiet), the count is asked
  // (FirmwarePort::AskOutOfTurn); from then on only a count decides.
  // kDecided moves *next past the command.
  End ExchangeNumbered(std::string_view command, bool reset, std::int64_t* next);
  // The same with the command's answer heard by `judge` (every line of it;
  // one that decides takes the command, as the exact "ok" does above) and
  // ending kFailed once `limit` has passed since the command first went (the
  // reset before it keeps the exchange limit).
  End ExchangeNumbered(std::string_view command, bool reset, std::int64_t* next,
                       const Judge& judge, std::chrono::milliseconds limit);

  // How long the line stays quiet before a numbered exchange asks the
  // count: kStepAskQuiet, or longer for a board that has shown it answers
  // late (asked sooner, it would read each question behind its work).
  void set_ask_quiet(std::chrono::milliseconds quiet) { ask_quiet_ = quiet; }

  // Sends `command` numbered *next (after the reset, with `reset`) and
  // moves *next past it; the answer is never read (a move's).
  void SendNumbered(std::string_view command, bool reset, std::int64_t* next);

  // ---- Asking again -------------------------------------------------------

  // Sends `line` as Exchange() does, but reads nothing.
  void Start(std::string_view line, FirmwarePort::Earlier earlier);
  // The next line after Start(), or kAskDue once the line is quiet past
  // `ask_at`, or kFailed (the port, the silence or the exchange limit).
  FirmwarePort::Event Next(FirmwarePort::Clock::time_point ask_at);
  // Sends `line` again, plain, kept what came before it.
  void SendAgain(std::string_view line) { wire_.Send(line); }
  // Writes a bare line feed, which ends a line whose own came damaged;
  // firmware answers an empty line with nothing.
  void EndLine() { port_->Write("\n"); }

 private:
  End Await(const FirmwarePort::Wait& wait, const Judge& judge, std::string* decided);
  void SendFramed(std::int64_t number, std::string_view command, bool reset);

  SerialPort* port_;
  const StepBounds bounds_;
  LineReader reader_;
  FirmwarePort wire_;
  FirmwarePort::Clock::time_point deadline_;  // Start()'s exchange limit
  std::chrono::milliseconds ask_quiet_ = kStepAskQuiet;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_STEP_EXCHANGE_H_
