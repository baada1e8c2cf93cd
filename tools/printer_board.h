// The pretend printer's board: the answers of common open firmware to G-code
// lines, a folder standing for its SD card, and the faults the options ask
// for. Like that firmware it takes host-numbered lines in every mode and asks
// for a resend when one arrives damaged or out of order. As stock firmware
// (--require-line-numbers) it reads each line as that firmware's buffer
// keeps it, keeps saving a file across closes of its port until "M29",
// refusing every other plain line meanwhile; it keeps its own count of
// numbered lines (both in tools/numbered_line.h), passes over a copy of one
// of the last two it took, and prints a file of its card (M32) at a pace,
// until the print ends or opening a file for writing cuts it short.
//
// It lives on the link's clock (tools/paced_link.h). When it is free, it
// reads every whole line of its receive ring that its command queue has room
// for (4 commands in stock mode, 1 otherwise), then carries out the oldest
// command. It checks a line as it reads it, and answers a refusal at once;
// the "ok" of a line that passed comes when the line leaves the queue. It
// stays busy while its replies leave (no transmit buffer: it waits for the
// wire) and while it writes a line to the card, and reads nothing
// meanwhile, so bytes the host sends then pile up in the ring. Asked to
// (--stall-after-refusal-ms), it also reads nothing for a while after each
// refusal it sends, and carries out what it has queued meanwhile. What it
// sends may reach the host damaged (tools/answer_noise.h).
#ifndef PRINTER_LINK_TOOLS_PRINTER_BOARD_H_
#define PRINTER_LINK_TOOLS_PRINTER_BOARD_H_

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "tools/answer_noise.h"
#include "tools/paced_link.h"
#include "tools/sd_print.h"
#include "tools/simulator_options.h"

namespace printer_link {

class PrinterBoard {
 public:
  // `options` and `link` must outlive the board.
  PrinterBoard(const SimulatorOptions& options, PacedLink* link);
  ~PrinterBoard();

  PrinterBoard(const PrinterBoard&) = delete;
  PrinterBoard& operator=(const PrinterBoard&) = delete;

  // Opens the log, stamps and counts files the options name. False when one
  // does not open.
  bool OpenFiles();

  // The board starts at `now_ns` (its auto-report timer with it).
  void Start(std::int64_t now_ns);

  // Does everything the board does up to `now_ns`: takes and answers lines,
  // prints, and sends auto-reports while `reports_go_out` (else they are
  // lost, as a closed port drops them). False once it has hung up
  // (--unplug-after).
  bool RunUntil(std::int64_t now_ns, bool reports_go_out);

  // When the board next has something to do (kNever: not before the host
  // writes).
  std::int64_t NextEventNs() const;

  // A board that resets when its port opens: whatever was being saved,
  // printed or received is lost, and line numbers start again.
  void Reboot(std::int64_t now_ns);

  // Bytes that arrive while the board boots reach the log, and nothing else.
  void Ignore(std::string_view bytes);

  // The greeting of a board that has just booted.
  void Greet(std::int64_t now_ns);

  // Writes the lines taken so far to the log file.
  void FlushLog();

  // Writes the counters to the counts file, if there is one.
  void WriteCounts();

 private:
  // A command read and checked, waiting in the queue: a line from the host,
  // a line of the print, or the print's end, which the firmware queues
  // behind the print's last line.
  struct Command {
    enum Source { kHost, kPrint, kPrintEnd };
    std::string text;
    Source source = kHost;
    // Stock mode, a numbered line: what the firmware would store of it, and
    // whether it ends the saving instead.
    std::string card;
    bool closes_file = false;
  };

  bool Fault(const char* name) const;

  // Takes the ring's oldest line at `at_ns` and checks it: a refusal is
  // answered at once, a line that passes joins the command queue. False
  // once the board has hung up.
  bool ReadLine(std::int64_t at_ns);
  // Carries out the queue's oldest command at `at_ns` and answers it.
  void CarryOutNext(std::int64_t at_ns);
  bool QueueHasRoom() const;
  // True when the print has a line, or its end, for a free slot.
  bool PrintWantsSlot() const;
  // Puts the print's next line, or its end, into the queue.
  void FetchPrint();
  // When the board next reads a line or carries out a command (kNever:
  // not before the host writes).
  std::int64_t WorkAt() const;
  // Sends a temperature report at `at_ns`.
  void Report(std::int64_t at_ns, bool reports_go_out);

  // A reply line, with whatever the options put before it.
  void Reply(std::string_view text);
  void Ok();
  // Writes `text` and a line feed on the wire; the board waits for it.
  void Send(std::string_view text);
  void Stamp(const char* event, std::int64_t at_ns);

  void Handle(std::string_view raw);
  // Stock mode: every line the firmware reads out of `raw`, ended by a
  // carriage return or the line feed, kept as its buffer keeps it.
  void HandleAsStock(std::string_view raw);
  void HandleNumbered(std::string_view raw);
  void RequestResend(std::string_view error);
  // After a refusal: the board reads nothing for --stall-after-refusal-ms.
  void HoldReading();
  void Execute(const Command& command);
  // A line of the print: stored while saving, else carried out in
  // --print-line-ms. Neither answers, since the host sent neither.
  void CarryOutPrintLine(const Command& command);
  void WriteFileLine(std::string_view line);
  void StartFile(const std::string& name);
  void CloseFile();
  void StartPrint(const std::string& name);
  void ReportPrint();
  void EndPrint();

  const SimulatorOptions& o_;
  PacedLink* link_;
  std::FILE* log_ = nullptr;
  std::FILE* stamps_ = nullptr;
  std::FILE* file_ = nullptr;  // the SD file being written, if any
  std::deque<Command> queue_;  // commands read and checked, not carried out
  std::unique_ptr<SdPrint> print_;  // the print running, if any
  bool print_end_queued_ = false;

  std::int64_t now_ns_ = 0;         // the board's time while it answers a line
  std::int64_t busy_until_ns_ = 0;  // when it can take the next line
  std::int64_t reads_from_ns_ = 0;  // when a stall after a refusal ends
  std::int64_t clear_ring_at_ns_ = kNever;  // a pending --clear-rx-on-error
  std::int64_t next_report_ns_ = kNever;
  long reports_ = 0;

  long lines_ = 0;      // lines taken
  long resends_ = 0;    // "Resend:" lines sent
  long file_lines_ = 0;
  long last_line_ = 0;      // number of the last numbered line accepted
  long last_damaged_ = 0;   // number of the line --corrupt-every damaged last
  bool command_damaged_ = false;  // --corrupt-command has hit its line
  long reports_damaged_ = 0;      // offset reports --corrupt-reports damaged
  std::string z_offset_;
  std::minstd_rand chatter_random_{1};  // the same points in every run
  bool chatter_wait_next_ = false;      // "wait" and "echo:busy" take turns
  AnswerNoise noise_;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_TOOLS_PRINTER_BOARD_H_
