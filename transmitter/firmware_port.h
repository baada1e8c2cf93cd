// The wire to a printer's firmware over a port just opened: the one writer
// to it and the one wait for what it says. It frames every line (plain, or
// "N<k> <line>*<sum>" from one number sequence that commands and the
// file's lines share, a file line as numbered_carry.h carries it), starts the first exchange after the open on a quiet
// line, recovers inside the wait from a board that rebooted on the open and
// from a file that an upload cut off left the firmware saving, and reads a
// refusal through the "ok" that belongs to it. Made for the upload over the
// record's port and reader, and for each Z step over its own fresh open.
#ifndef PRINTER_LINK_TRANSMITTER_FIRMWARE_PORT_H_
#define PRINTER_LINK_TRANSMITTER_FIRMWARE_PORT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/line_reader.h"
#include "platform/serial_port.h"
#include "transmitter/quiet_start.h"

namespace printer_link {

// How a board that rebooted on open greets, and how long it must have been
// quiet before a lost command is sent again.
inline constexpr std::string_view kBootGreeting = "start";
inline constexpr std::chrono::milliseconds kBootQuiet{500};

// How long the rest of a refusal ("Resend: <k>", "ok") may take behind its
// first line, which the firmware writes with it.
inline constexpr std::chrono::milliseconds kRefusalTail{300};

// What a reply line is to the run: the one classifier of what the printer
// says between a line and its answer.
enum class LineKind {
  kAnswer,   // holds "ok" (ContainsOk): a line's answer
  kReport,   // said on its own (IsUnpromptedReply): answers nothing
  kRefusal,  // "Error:..." or "Resend: <k>": read on to its "ok" (ReadRefusal)
  kNoise,    // anything else
};
LineKind ClassifyLine(std::string_view reply_line);

// What a refusal said, read through its "ok".
struct Refusal {
  bool asks_for_numbers = false;  // "No Checksum with line number": a plain line
  bool states_count = false;      // its first line states "Last Line: <L>"
  std::int64_t last_line = 0;     // L, when states_count
  bool resend = false;            // "Resend: <k>" came
  std::int64_t resend_line = 0;   // k, the last such
};

class FirmwarePort {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();
  static constexpr std::chrono::milliseconds kPortSilence{-1};

  // How the port came: opened for this wire, or already in use.
  enum class Start { kFreshOpen, kInUse };

  // `port` and `reader` (which reads `port`) are not owned and outlive this.
  // Every read gives up after `silence` without a byte (kNoSilenceLimit:
  // never). On a fresh open, the first command that drops earlier input
  // waits for `quiet` first, and a reboot's greeting in answer to the
  // first command is recovered from.
  FirmwarePort(SerialPort* port, LineReader* reader,
               std::chrono::milliseconds silence, const QuietStart& quiet,
               Start start = Start::kFreshOpen);

  // True when this is the wire over `port` and `reader`.
  bool Over(const SerialPort* port, const LineReader* reader) const {
    return port == port_ && reader == reader_;
  }

  FirmwarePort(const FirmwarePort&) = delete;
  FirmwarePort& operator=(const FirmwarePort&) = delete;

  // ---- Framing -------------------------------------------------------------

  // From now on commands and file lines go numbered, the next from `next`.
  void NumberEveryLine(std::int64_t next);
  // From now on file line `index` goes numbered `first + index`; with no
  // numbered commands before it, commands stay plain.
  void NumberFileLinesFrom(std::int64_t first);
  // The file's lines follow the commands sent so far: line 0 takes the
  // next number.
  void NumberFileLinesNext() { NumberFileLinesFrom(next_number_); }
  // From now on every line goes plain.
  void SendPlain();
  // True while commands go numbered.
  bool numbers_commands() const { return framing_ == Framing::kEveryLine; }
  // True while file lines go numbered.
  bool numbers_file_lines() const { return framing_ != Framing::kPlain; }
  // The firmware's "Last Line: <L>" as a count of the file's lines; false
  // when L is no number a line of the file could have.
  bool FileLineCount(std::int64_t last_line, std::int64_t* count) const;

  // ---- Writes --------------------------------------------------------------

  // What a command does with what the printer said before it.
  enum class Earlier {
    kKept,
    // Dropped before the write; only while commands go plain: a numbered
    // command follows answers read whole, and a discard could drop the
    // refusal of the one before.
    kDropped,
    // Dropped once the write is done, as far as it had come when the write
    // began (SerialPort::WriteDiscardingEarlierInput).
    kDroppedAtWrite,
  };
  struct SendOptions {
    Earlier earlier = Earlier::kKept;
    // A plain command before the file's lines: stock firmware that refuses
    // it for line numbers is still saving a file nobody will close. The
    // wait closes it with a plain "M29" and sends the command again, once;
    // the next such refusal ends the wait kRefused.
    bool close_left_file = false;
  };
  // Sends `command` (line feed added where missing), framed; the waits that
  // follow answer it.
  void Send(std::string_view command, const SendOptions& options);
  void Send(std::string_view command) { Send(command, SendOptions{}); }
  // The command last sent, again, under the same number.
  void Resend();
  // The command's number; -1 when it went plain.
  std::int64_t command_number() const { return command_number_; }
  // The number the next numbered command goes under.
  std::int64_t next_command_number() const { return next_number_; }
  // The command's answer came: nothing said from now on is its refusal or
  // a reboot's greeting. File lines and questions imply it.
  void CommandAnswered();

  // File line `index` with its text `line` as it goes out, framed; valid
  // until the next call. The window's check and the write take the same.
  std::string_view FileLine(std::int64_t index, std::string_view line);
  // Writes FileLine(index, line).
  void SendFileLine(std::int64_t index, std::string_view line);
  // Writes the question that makes the firmware state its count.
  void Ask();
  // The same question while the firmware saves nothing, where a plain line
  // is carried out: a line numbered two past the command's, which stock
  // firmware refuses as out of turn, stating its count, whether or not it
  // took the command, and never carries out.
  void AskOutOfTurn();

  // True when the printer has said something not read yet.
  bool InputWaiting() const;

  // True when a whole line came in with the last one read: arrived, not
  // yet looked at. Waits for nothing.
  bool LineWaiting() const { return reader_->LineBuffered(); }

  // ---- The wait ------------------------------------------------------------

  // Its bounds; the same for every read of one exchange.
  struct Wait {
    Clock::time_point deadline = kNever;        // the whole exchange
    const std::atomic<bool>* cancel = nullptr;  // null: none
    Clock::time_point ask_at = kNever;          // an ask is due from then
    // Per read, from the last line read or sent; kPortSilence: the port's.
    std::chrono::milliseconds silence = kPortSilence;
  };

  // How a read ended. In this priority: a deadline already passed fails
  // it before it reads; then a line, whole or completed in time, is served
  // (a cancel is never looked at between lines: the caller does that);
  // while the line is quiet, a failed port or a passed deadline or silence
  // limit, then a cancel (looked at after every quiet slice, each at most
  // LineReader::kCancelLook), then an ask that is due.
  struct Event {
    enum Kind {
      kLine,      // `line` came (line feed included)
      kAskDue,    // quiet past ask_at: the caller asks and sets a later one
      kCanceled,  // the cancel flag was found set
      kFailed,    // the port failed, or the deadline or silence passed
      kRefused,   // refused for line numbers again after the left file's close
    } kind = kFailed;
    std::string_view line;  // kLine: valid until the next read
  };

  // The one wait: the next line for the command or the file's lines, the
  // recoveries after an open done on the way: a "start" in answer to the first command means
  // the board rebooted and lost it, so it goes again once the board has
  // been quiet for kBootQuiet; see SendOptions::close_left_file.
  Event Next(const Wait& wait);

  // Reads the refusal that `first_line` starts through the "ok" that ends
  // it (a line starting with "ok"), into *refusal. kLine once that came, or
  // once kRefusalTail passed quiet after `first_line` (the rest was lost).
  Event::Kind ReadRefusal(std::string_view first_line, const Wait& wait,
                          Refusal* refusal);

 private:
  enum class Framing { kPlain, kFileLines, kEveryLine };

  void Frame(std::int64_t number, std::string_view line, std::string* out) const;
  Event ReadLine(const Wait& wait, std::chrono::milliseconds silence);
  bool EndsBetweenLines(const Wait& wait, Event::Kind* end) const;
  Event::Kind ReadThroughOk(const Wait& wait, Refusal* refusal);
  Event::Kind AwaitBootQuiet(const Wait& wait);
  Event::Kind CloseLeftFile(const Wait& wait);

  SerialPort* port_;
  LineReader* reader_;
  const std::chrono::milliseconds silence_;
  const QuietStart quiet_;

  Framing framing_ = Framing::kPlain;
  std::int64_t next_number_ = 0;  // the one counter: the next line's number
  std::int64_t file_first_ = 0;   // the number of file line 0
  std::string command_;           // the command last sent, framed
  std::int64_t command_number_ = -1;
  const bool fresh_open_;
  int commands_sent_ = 0;         // since the open
  bool greeting_expected_ = false;  // the first command's reboot recovery
  bool close_left_file_ = false;    // the left file's close is armed
  bool left_file_closed_ = false;   // and was done
  std::string file_line_;           // FileLine()'s framed line
  std::int64_t file_line_index_ = -1;  // its index; -1: none
  std::string line_;                // the line read last
  Clock::time_point heard_ = Clock::now();  // the last line read or sent
};

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_FIRMWARE_PORT_H_
