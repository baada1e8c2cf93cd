#include "transmitter/card_print_check.h"

#include <algorithm>
#include <optional>

#include "transmitter/gcode_commands.h"
#include "transmitter/reply.h"

namespace printer_link {

Verdict JudgeCardPrintAnswer(std::string_view reply_line, CardPrint* state) {
  if (CardPrint said = CardPrintStated(reply_line); said != CardPrint::kUnstated) {
    *state = said;
  }
  return *state != CardPrint::kUnstated && IsExactOk(reply_line) ? Verdict::kDecides
                                                                  : Verdict::kPassOver;
}

CardPrintAnswer AskCardPrint(SerialPort* port, const StepBounds& bounds) {
  StepBounds limited = bounds;
  limited.limit = std::min(kPrintStateLimit, bounds.limit);
  StepWire wire(port, limited);
  CardPrint state = CardPrint::kUnstated;
  bool bare_ok = false;
  bool heard = false;
  const StepWire::End end =
      wire.Exchange(kSdPrintStatus, FirmwarePort::Earlier::kDropped, [&](std::string_view line) {
        heard = true;
        if (state == CardPrint::kUnstated && IsExactOk(line)) {
          bare_ok = true;
          return Verdict::kDecides;
        }
        return JudgeCardPrintAnswer(line, &state);
      });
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

namespace {

// The plain check ahead of the numbered question: its "ok", or the
// firmware's word that it knows no such command with the line quiet after
// it, clears the line for numbers. A board printing long moves reads late:
// one that says it is busy is held by its work once the print question's
// limit has passed; a silent one is waited for three times as long, with a
// bare line feed after each of the first two quiet spells, which ends the
// check if its own line feed came damaged (the firmware answers an empty
// line with nothing, where a copy's answer would stand for a later line's).
// Nothing when the line is clear, else what the question answers.
std::optional<CardPrintAnswer> ClearLineForNumbers(StepWire* wire) {
  constexpr int kMostWaits = 3;
  wire->Start(CommandLine("L2"), FirmwarePort::Earlier::kDropped);
  int waits = 1;
  bool unknown = false;  // the reply came, its "ok" maybe lost
  bool heard = false;
  bool busy = false;
  auto ask_at = FirmwarePort::Clock::now() + kPrintStateLimit;
  for (;;) {
    const FirmwarePort::Event event = wire->Next(ask_at);
    if (event.kind == FirmwarePort::Event::kLine) {
      if (IsExactOk(event.line)) return std::nullopt;
      heard = true;
      busy = busy || EchoStrippedReply(event.line).starts_with("busy:");
      if (IsUnknownCommandReply(event.line, GCodeCommand("L2"))) {
        unknown = true;
        ask_at = FirmwarePort::Clock::now() + kStepAskQuiet;
      }
      continue;
    }
    if (event.kind == FirmwarePort::Event::kRefused) return CardPrintAnswer::kNoAnswer;
    if (event.kind != FirmwarePort::Event::kAskDue) break;
    if (unknown) return std::nullopt;
    if (busy) return CardPrintAnswer::kBusy;
    if (waits == kMostWaits) break;
    ++waits;
    wire->EndLine();
    ask_at = FirmwarePort::Clock::now() + kPrintStateLimit;
  }
  return heard ? CardPrintAnswer::kBusy : CardPrintAnswer::kNoAnswer;
}

}  // namespace

CardPrintAnswer AskCardPrintNumbered(SerialPort* port, const StepBounds& bounds, bool reset,
                                     std::int64_t* next) {
  StepWire wire(port, bounds);
  const auto limit = std::min(kPrintStateLimit, bounds.limit);
  const auto sent = FirmwarePort::Clock::now();
  if (const std::optional<CardPrintAnswer> held = ClearLineForNumbers(&wire)) return *held;
  // A board that took its time over the check is asked no sooner.
  const auto answered = std::chrono::ceil<std::chrono::milliseconds>(
      FirmwarePort::Clock::now() - sent);
  wire.set_ask_quiet(std::max(kStepAskQuiet, 2 * answered));
  constexpr int kMostAsks = 3;
  CardPrint state = CardPrint::kUnstated;
  for (int ask = 0; ask < kMostAsks; ++ask) {
    // An "ok" with no state ahead of it takes the question all the same:
    // the state came damaged, or the "ok" was an earlier line's.
    auto judge = [&](std::string_view line) {
      JudgeCardPrintAnswer(line, &state);
      return IsExactOk(line) ? Verdict::kDecides : Verdict::kPassOver;
    };
    const StepWire::End end =
        wire.ExchangeNumbered(kSdPrintStatus, reset && ask == 0, next, judge, limit);
    // It answered the check a moment ago: silence now is work, not absence.
    if (end != StepWire::End::kDecided) return CardPrintAnswer::kBusy;
    if (state != CardPrint::kUnstated) break;
  }
  switch (state) {
    case CardPrint::kNone:
      return CardPrintAnswer::kNoPrint;
    case CardPrint::kRunning:
      return CardPrintAnswer::kPrinting;
    case CardPrint::kUnstated:
      break;
  }
  return CardPrintAnswer::kBusy;
}

}  // namespace printer_link
