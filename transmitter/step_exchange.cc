#include "transmitter/step_exchange.h"

#include "platform/line_reader.h"

namespace printer_link {

bool ExchangeOnFreshOpen(SerialPort* port, const StepBounds& bounds,
                         std::string_view line, FirmwarePort::Earlier earlier,
                         const std::function<Verdict(std::string_view)>& judge,
                         std::string* decided) {
  LineReader reader(port);
  FirmwarePort wire(port, &reader, bounds.silence, bounds.quiet);
  wire.Send(line, {.earlier = earlier, .close_left_file = true});
  const FirmwarePort::Wait wait{.deadline = FirmwarePort::Clock::now() + bounds.limit};
  bool answered = false;
  for (;;) {
    const FirmwarePort::Event event = wire.Next(wait);
    if (event.kind != FirmwarePort::Event::kLine) break;
    if (judge(event.line) == Verdict::kDecides) {
      if (decided != nullptr) decided->assign(event.line);
      answered = true;
      break;
    }
  }
  port->Close();
  return answered;
}

void SendOnFreshOpen(SerialPort* port, std::string_view line) {
  LineReader reader(port);
  FirmwarePort wire(port, &reader, kNoSilenceLimit, QuietStart{});
  wire.Send(line);
  port->Close();
}

}  // namespace printer_link
