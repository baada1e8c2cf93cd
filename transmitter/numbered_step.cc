// StepWire's numbered commands to stock firmware (step_exchange.h).
#include <algorithm>
#include <string>

#include "transmitter/firmware_signs.h"
#include "transmitter/reply.h"
#include "transmitter/step_exchange.h"

namespace printer_link {

namespace {

using Clock = FirmwarePort::Clock;

// Refusals are sent again this often at most before the step gives up: a
// board that refuses every copy of a line is not one noise damages.
constexpr int kMostSends = 8;
// The count is asked this often at most on a line that stays quiet.
constexpr int kMostAsks = 4;

// "M110 N<count>": sets the firmware's count, whatever it was.
std::string ResetLine(std::int64_t count) {
  return "M110 N" + std::to_string(count);
}

// The count of a refusal, when it reads whole.
bool WholeCount(const Refusal& refusal, std::int64_t* last_line) {
  if (!refusal.states_count || !refusal.resend ||
      refusal.resend_line != refusal.last_line + 1) {
    return false;
  }
  *last_line = refusal.last_line;
  return true;
}

}  // namespace

void StepWire::SendFramed(std::int64_t number, std::string_view command, bool reset) {
  wire_.NumberEveryLine(number);
  wire_.Send(reset ? std::string_view(ResetLine(number)) : command);
}

StepWire::End StepWire::ExchangeNumbered(std::string_view command, bool reset,
                                         std::int64_t* next) {
  return ExchangeNumbered(command, reset, next, ExactOk, bounds_.limit);
}

StepWire::End StepWire::ExchangeNumbered(std::string_view command, bool reset,
                                         std::int64_t* next, const Judge& judge,
                                         std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + bounds_.limit;
  bool resetting = reset;
  bool command_sent = false;  // the answer's limit runs from its first send
  // The number of the line in flight: the reset's, then the command's.
  auto in_flight = [&] { return resetting ? *next - 1 : *next; };
  int sends = 0;
  int asks = 0;
  bool asked = false;  // since the line in flight was sent
  FirmwarePort::Wait wait{.deadline = deadline};
  auto send = [&] {
    ++sends;
    asked = false;
    if (!resetting && !command_sent) {
      command_sent = true;
      wait.deadline = std::min(deadline, Clock::now() + limit);
    }
    SendFramed(in_flight(), command, resetting);
  };
  send();
  wait.ask_at = Clock::now() + ask_quiet_;
  for (;;) {
    const FirmwarePort::Event event = wire_.Next(wait);
    if (event.kind == FirmwarePort::Event::kAskDue) {
      if (++asks > kMostAsks) return End::kFailed;
      wire_.AskOutOfTurn();
      asked = true;
      wait.ask_at = Clock::now() + ask_quiet_;
      continue;
    }
    if (event.kind != FirmwarePort::Event::kLine) return End::kFailed;
    bool taken = false;
    if (ClassifyLine(event.line) == LineKind::kRefusal) {
      Refusal refusal;
      if (wire_.ReadRefusal(event.line, wait, &refusal) != FirmwarePort::Event::kLine) {
        return End::kFailed;
      }
      std::int64_t last = 0;
      // A count that is not whole may have been anything: the question
      // settles it.
      if (!WholeCount(refusal, &last)) continue;
      if (last == in_flight()) {
        taken = true;
      } else {
        if (sends >= kMostSends) return End::kFailed;
        // One short: the line was refused. Any other count is not the one
        // this step set (a board that rebooted, a reset that was lost).
        if (last != in_flight() - 1) resetting = true;
        send();
        wait.ask_at = Clock::now() + ask_quiet_;
        continue;
      }
    } else {
      // The command's judge hears every line of its answer (a state ahead
      // of its "ok"). Once asked, an "ok" may be the end of the question's
      // refusal, its first lines damaged; only the count tells.
      const bool decides = resetting ? IsExactOk(event.line)
                                     : judge(event.line) == Verdict::kDecides;
      taken = !asked && decides;
    }
    if (!taken) continue;
    if (!resetting) {
      ++*next;
      return End::kDecided;
    }
    resetting = false;
    asks = 0;
    send();
    wait.ask_at = Clock::now() + ask_quiet_;
  }
}

void StepWire::SendNumbered(std::string_view command, bool reset, std::int64_t* next) {
  if (reset) SendFramed(*next - 1, command, true);
  SendFramed(*next, command, false);
  ++*next;
}

}  // namespace printer_link
