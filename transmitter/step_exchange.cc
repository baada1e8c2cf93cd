/*
 * Sends one command over a port a step has just opened and hands each line that comes back to a
 * judge. Exchange() and ReadOn() loop in Await() until an end is reached; Start() and Next() leave
 * that loop to the caller.
 */
#include "transmitter/step_exchange.h"

namespace printer_link {

// Members are built in declaration order, so reader_ must stay declared ahead of wire_, which
// takes its address.
StepWire::StepWire(SerialPort* port, const StepBounds& bounds)
    : port_(port),
      bounds_(bounds),
      reader_(port),
      wire_(port, &reader_, bounds.silence, bounds.quiet) {}

StepWire::~StepWire() { port_->Close(); }

StepWire::End StepWire::Exchange(std::string_view line, FirmwarePort::Earlier earlier,
                                 const Judge& judge, std::string* decided) {
  wire_.Send(line, {.earlier = earlier, .close_left_file = true});
  // The limit runs from here, so time spent inside Send() is not charged to it, unlike in Start().
  return Await({.deadline = FirmwarePort::Clock::now() + bounds_.limit}, judge, decided);
}

StepWire::End StepWire::ReadOn(std::chrono::milliseconds silence,
                               std::chrono::milliseconds limit, const Judge& judge) {
  wire_.CommandAnswered();
  return Await({.deadline = FirmwarePort::Clock::now() + limit, .silence = silence}, judge,
               nullptr);
}

void StepWire::SendOnly(std::string_view line) { wire_.Send(line); }

StepWire::End StepWire::Await(const FirmwarePort::Wait& wait, const Judge& judge,
                              std::string* decided) {
  for (;;) {
    const FirmwarePort::Event event = wire_.Next(wait);
    if (event.kind == FirmwarePort::Event::kRefused) return End::kRefused;
    if (event.kind != FirmwarePort::Event::kLine) return End::kFailed;
    if (judge(event.line) == Verdict::kDecides) {
      // On any other end *decided keeps what the caller had in it.
      if (decided != nullptr) decided->assign(event.line);
      return End::kDecided;
    }
  }
}

void StepWire::Start(std::string_view line, FirmwarePort::Earlier earlier) {
  // Set once per Start(), so a stream of undecided lines cannot stretch the limit across Next()
  // calls.
  deadline_ = FirmwarePort::Clock::now() + bounds_.limit;
  wire_.Send(line, {.earlier = earlier, .close_left_file = true});
}

FirmwarePort::Event StepWire::Next(FirmwarePort::Clock::time_point ask_at) {
  return wire_.Next({.deadline = deadline_, .ask_at = ask_at});
}

}  // namespace printer_link
