#include "transmitter/card_print_check.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>

#include "platform/line_reader.h"
#include "transmitter/firmware_signs.h"
#include "transmitter/quiet_start.h"
#include "transmitter/reply.h"
#include "transmitter/reply_wait.h"

namespace printer_link {

Verdict JudgeCardPrintAnswer(std::string_view reply_line, CardPrint* state) {
  if (CardPrint said = CardPrintStated(reply_line); said != CardPrint::kUnstated) {
    *state = said;
  }
  return *state != CardPrint::kUnstated && IsExactOk(reply_line) ? Verdict::kDecides
                                                                  : Verdict::kPassOver;
}

namespace {

// A board states its print at once when idle; one that only says it is busy
// (a print's long moves fill its queue, a heater or homing blocks it) for
// this long is held by what it does.
constexpr std::chrono::milliseconds kStateLimit{2000};

}  // namespace

bool NoCardPrintRuns(SerialFileTransmitter* t, const std::string& port_name) {
  std::unique_ptr<SerialPort> port = t->ConnectToPrinter(port_name);
  if (!port) {
    t->SendErrorMessage("PE1");
    return false;
  }
  const std::string line = std::string(kSdPrintStatus) + "\n";
  StartOnQuietLine(port.get(), t->options().quiet_start);
  port->DiscardInput();
  port->Write(line);

  LineReader reader(port.get());
  ReplyWait wait{.port = port.get(),
                 .reader = &reader,
                 .silence = t->options().reply_silence_limit,
                 .limit = std::min(kStateLimit, t->options().exchange_limit),
                 .first_after_open = true,
                 .command = line,
                 .close_abandoned_file = true};
  CardPrint state = CardPrint::kUnstated;
  bool bare_ok = false;
  bool heard = false;
  std::string reply;
  WaitEnd end = AwaitReply(wait, &reply, [&](std::string_view r) {
    heard = true;
    bare_ok = state == CardPrint::kUnstated && IsExactOk(r);
    return bare_ok ? Verdict::kDecides : JudgeCardPrintAnswer(r, &state);
  });
  if (end == WaitEnd::kDecided && bare_ok) {
    // An "ok" with no state: a firmware that answers "M27" so, or an
    // earlier command's "ok" with the state right behind it. A state that
    // does not follow at once is not coming.
    wait.first_after_open = false;
    wait.close_abandoned_file = false;
    wait.silence = t->options().quiet_start.quiet;
    wait.limit = t->options().quiet_start.limit;
    AwaitReply(wait, &reply, [&](std::string_view r) {
      return JudgeCardPrintAnswer(r, &state);
    });
  }
  port->Close();
  if (end != WaitEnd::kDecided) {
    // Talking without stating is a board at work; silence, one that is gone.
    t->SendErrorMessage(heard && end == WaitEnd::kFailed ? "PE1" : "PE4");
    return false;
  }
  const bool printing = state == CardPrint::kRunning;
  if (printing) t->SendErrorMessage("PE1");
  return !printing;
}

}  // namespace printer_link
