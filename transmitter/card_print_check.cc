#include "transmitter/card_print_check.h"

#include "transmitter/reply.h"

namespace printer_link {

Verdict JudgeCardPrintAnswer(std::string_view reply_line, CardPrint* state) {
  if (CardPrint said = CardPrintStated(reply_line); said != CardPrint::kUnstated) {
    *state = said;
  }
  return *state != CardPrint::kUnstated && IsExactOk(reply_line) ? Verdict::kDecides
                                                                  : Verdict::kPassOver;
}

CardPrint AskCardPrint(SerialPort* port, const StepBounds& bounds) {
  CardPrint state = CardPrint::kUnstated;
  const bool answered = ExchangeOnFreshOpen(
      port, bounds, kSdPrintStatus, FirmwarePort::Earlier::kDropped,
      [&](std::string_view line) { return JudgeCardPrintAnswer(line, &state); });
  return answered ? state : CardPrint::kUnstated;
}

}  // namespace printer_link
