// The one wait of every firmware exchange: read reply lines until one
// decides. It is where the bounds of an exchange live: the overall time
// limit, the cancel check and the recovery from a board that rebooted when
// its port opened, and the close of a file that an upload cut off left
// the firmware saving.
#ifndef PRINTER_LINK_TRANSMITTER_REPLY_WAIT_H_
#define PRINTER_LINK_TRANSMITTER_REPLY_WAIT_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/line_reader.h"
#include "platform/serial_port.h"

namespace printer_link {

// What a reply line means to the exchange waiting for it.
enum class Verdict {
  kPassOver,  // decides nothing; the wait goes on
  kReadOn,    // the next line belongs to this one: read it at once
  kDecides,   // ends the wait; the line stays in *reply
};

// How a wait ended.
enum class WaitEnd {
  kDecided,   // a line decided; it is in *reply
  kFailed,    // a read failed, or the exchange outlived its limit
  kCanceled,  // a cancel was seen between lines or while the printer was quiet
  kRefused,   // refused for line numbers again after the saved file's close
};

// How a board that rebooted on open greets, and how long it must have been
// quiet before a lost command is sent again.
inline constexpr std::string_view kBootGreeting = "start";
inline constexpr std::chrono::milliseconds kBootQuiet{500};

// One exchange's port, reader and bounds.
struct ReplyWait {
  SerialPort* port = nullptr;    // not owned
  LineReader* reader = nullptr;  // not owned; reads `port`
  std::chrono::milliseconds silence{0};  // per read; kNoSilenceLimit: none
  std::chrono::milliseconds limit{0};    // whole exchange; 0: none
  // Looked at after every line passed over, and every
  // LineReader::kCancelLook while no line comes; null: never.
  const std::atomic<bool>* cancel = nullptr;
  // The command was the first after an open: a "start" line means the
  // board rebooted and lost it, so it is sent again, once, once quiet.
  bool first_after_open = false;
  // The line sent, for the resends: either recovery sends it again, with
  // the input that came before dropped, since that answered nothing or the
  // refused first sending.
  std::string_view command;
  // The command is plain and none of our file's lines: stock firmware that
  // refuses it asking for line numbers is still saving a file nobody will
  // close. The wait closes it with a plain "M29" and sends the command
  // again, once; a second refusal ends the wait kRefused. The cancel and
  // the limit hold while the close is read.
  bool close_abandoned_file = false;
};

// The judge of a step whose answer is exactly "ok" (IsExactOk): it decides
// on that line and passes over every other.
Verdict ExactOk(std::string_view reply);

// What is left of the time until `deadline`, at least 1 ms even once it has
// passed: a wait whose limit is zero would have none.
std::chrono::milliseconds TimeLeft(std::chrono::steady_clock::time_point deadline);

// Reads lines into *reply, asking `judge` about each, until one decides.
// Writes nothing to the status channels: the caller reports the end.
WaitEnd AwaitReply(const ReplyWait& wait, std::string* reply,
                   const std::function<Verdict(std::string_view)>& judge);

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_REPLY_WAIT_H_
