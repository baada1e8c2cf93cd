#include "transmitter/card_print_check.h"

#include <algorithm>

#include "transmitter/reply.h"

namespace printer_link {

Verdict JudgeCardPrintAnswer(std::string_view reply_line, CardPrint* state) {
  if (CardPrint said = CardPrintStated(reply_line); said != CardPrint::kUnstated) {
    *state = said;
  }
  return *state != CardPrint::kUnstated && IsExactOk(reply_line) ? Verdict::kDecides
                                                                  : Verdict::kPassOver;
}

CardPrintAnswer AskCardPrint(SerialPort* port, const StepBounds& bounds, bool states_print) {
  StepBounds limited = bounds;
  limited.limit = std::min(kPrintStateLimit, bounds.limit);
  StepWire wire(port, limited);
  CardPrint state = CardPrint::kUnstated;
  bool bare_ok = false;
  bool heard = false;
  // Stock firmware states its print ahead of the "ok": an "ok" with none
  // there is an earlier command's, or the state came damaged, so it asks
  // again, what was said meanwhile kept (a refusal of the first for a file
  // left saving has that file closed).
  constexpr int kMostAsks = 3;
  StepWire::End end = StepWire::End::kFailed;
  for (int asks = 1; asks <= kMostAsks; ++asks) {
    bool unstated_ok = false;
    end = wire.Exchange(
        kSdPrintStatus, asks == 1 ? FirmwarePort::Earlier::kDropped : FirmwarePort::Earlier::kKept,
        [&](std::string_view line) {
          heard = true;
          if (state == CardPrint::kUnstated && IsExactOk(line)) {
            bare_ok = !states_print;
            unstated_ok = states_print;
            return Verdict::kDecides;
          }
          return JudgeCardPrintAnswer(line, &state);
        });
    if (end != StepWire::End::kDecided || !unstated_ok) break;
    // An earlier command's "ok" has the state right behind it.
    wire.ReadOn(bounds.quiet.quiet, bounds.quiet.limit,
                [&](std::string_view line) { return JudgeCardPrintAnswer(line, &state); });
    if (state != CardPrint::kUnstated) break;
    // Never stated: held by something it does not say.
    if (asks == kMostAsks) return CardPrintAnswer::kBusy;
  }
  if (end != StepWire::End::kDecided) {
    // Talking without stating is a board at work; silence, one that is gone.
    return heard && end == StepWire::End::kFailed ? CardPrintAnswer::kBusy
                                                  : CardPrintAnswer::kNoAnswer;
  }
  if (bare_ok) {
    // An "ok" with no state: a firmware that answers "M27" so, or an
    // earlier command's "ok" with the state right behind it. A state that
    // does not follow at once is not coming.
    wire.ReadOn(bounds.quiet.quiet, bounds.quiet.limit,
                [&](std::string_view line) { return JudgeCardPrintAnswer(line, &state); });
  }
  return state == CardPrint::kRunning ? CardPrintAnswer::kPrinting : CardPrintAnswer::kNoPrint;
}

}  // namespace printer_link
