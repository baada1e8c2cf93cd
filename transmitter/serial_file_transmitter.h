// The transmitter record: the one object of the printer side. It holds an
// upload's state and its open port, and carries every printer operation:
// discovery, G-code cleaning, the firmware dialogue, the upload run and the
// Z-offset calibration. Each group of operations lives in its own .cc file.
#ifndef PRINTER_LINK_TRANSMITTER_SERIAL_FILE_TRANSMITTER_H_
#define PRINTER_LINK_TRANSMITTER_SERIAL_FILE_TRANSMITTER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/line_reader.h"
#include "platform/port_lister.h"
#include "platform/serial_port.h"
#include "transmitter/firmware_port.h"
#include "transmitter/gcode_commands.h"
#include "transmitter/line_store.h"
#include "transmitter/answer_pace.h"
#include "transmitter/line_window.h"
#include "transmitter/numbered_carry.h"
#include "transmitter/quiet_start.h"
#include "transmitter/verdict.h"
#include "transmitter/stoppable_server.h"

namespace printer_link {

// How the record reaches the outside world; tests swap these.
struct TransmitterOptions {
  // Where discovery lists ports; not owned. Null lists nothing and fails.
  PortLister* port_lister = nullptr;

  // Where program status lines (stdout) and error status lines (stderr) go.
  int status_out_fd = 1;
  int status_err_fd = 2;

  // A reply wait fails when the printer sends not one byte for this long.
  std::chrono::milliseconds reply_silence_limit{30000};

  // A wait for a deciding reply fails when it lasts this long in all, even
  // while the printer keeps sending lines that decide nothing.
  std::chrono::milliseconds exchange_limit{60000};

  // The clean-up after a cancel or a refusal (the answers to lines in
  // flight, the SD file's close, the reset) is best effort and ends within
  // this in all: a printer that is merely busy answers in milliseconds.
  std::chrono::milliseconds cleanup_limit{3000};

  // Once the firmware checks numbered lines, lines are sent ahead of their
  // "ok" while the bytes of the lines not yet answered (in its receive
  // buffer or its command queue) stay within this: the receive buffer of
  // the smallest common board, which holds them whatever it does.
  std::size_t numbered_window_bytes = 127;

  // The first exchange after every open waits for the line to be quiet,
  // dropping what the printer still says of an earlier one.
  QuietStart quiet_start;
  // The same for a Z step, which asks what no late answer passes for (its
  // question first, a file left saving closed, numbered commands where the
  // port has shown stock firmware): it waits only for what a bridge kept,
  // and once a line comes as long as an upload does. An upload's check
  // decides which firmware it meets from one answer, so a late "ok" of a
  // board still writing to a slow card must not reach it.
  QuietStart step_quiet_start{.first = kStepFirstQuiet};

  // How every operation opens a printer port; tests put fakes behind it.
  std::function<std::unique_ptr<SerialPort>(const std::string&)>
      open_serial_port = [](const std::string& name) { return OpenSerialPort(name); };
};

// `length` random letters from a generator seeded with the clock in
// nanoseconds at every call (see GenerateRandomStringSeeded).
std::string GenerateRandomString(std::int64_t length);

// `length` letters of "a..zA..Z", each the generator's next non-negative
// 63-bit number modulo 52, with the generator seeded by `seed`.
std::string GenerateRandomStringSeeded(std::int64_t length, std::int64_t seed);

// How a step of an upload ended; the run decides what follows from it alone.
enum class StepEnd {
  kDone,      // went on
  // Failed, its code written where it has one, the port closed; nothing
  // more is said to the printer.
  kFailed,
  kRefused,   // the printer refused; reported; the run closes and resets
  kCanceled,  // a cancel was seen while the step waited; nothing reported
};

class SerialFileTransmitter {
 public:
  explicit SerialFileTransmitter(const TransmitterOptions& options);
  ~SerialFileTransmitter();

  SerialFileTransmitter(const SerialFileTransmitter&) = delete;
  SerialFileTransmitter& operator=(const SerialFileTransmitter&) = delete;

  // ---- Fields -------------------------------------------------------------

  std::string GCodeFilePath;           // file to upload, as the host sent it
  std::int64_t GCodeNumberOfLines = 0; // lines in CleanedGCodeLines after cleaning
  std::string PortName;                // port of the upload; cleared when a run ends
  std::int64_t CurrentLine = 0;        // index of the next line to send
  std::int64_t PreviousLine = 0;       // index of the line sent last
  std::string VendorPortID;            // USB vendor id of a printer port
  double FileTransferPercentage = 0;   // last progress reported; 0 = none yet
  LineStore CleanedGCodeLines;         // cleaned lines, each with its line feed
  // The upload's port; any serial port, USB or not, despite the name.
  std::unique_ptr<SerialPort> UsbPort;
  std::unique_ptr<LineReader> Reader;  // reply reader over UsbPort
  std::string Filename;                // SD file of the current upload
  std::string ProgramMessage;          // the message catalogue, kept as read
  StoppableServer* PrinterWebServer = nullptr;  // lets /stopserver stop serving
  std::atomic<bool> IsCanceled{false}; // a cancel request has arrived
  std::string PreviousFileName;        // SD file of the upload last cancelled

  // ---- Status lines (serial_file_transmitter.cc) ---------------------------

  // Writes `error_code` and a line feed to standard error in one write.
  void SendErrorMessage(std::string_view error_code);

  // Writes `program_message` and a line feed to standard output in one write.
  void SendProgramMessage(std::string_view program_message);

  // Closes UsbPort, if any; the handle stays and fails harmlessly afterwards.
  void CloseUSBPort();

  // ---- Printer discovery (discovery.cc) ------------------------------------

  // Names of the USB ports whose vendor id is VendorPortID, in listing order;
  // {"PE0"} when there is none, {"PE3"} when the listing failed.
  std::vector<std::string> GetAvailablePrinters();

  // ---- G-code preparation (gcode_cleaner.cc) -------------------------------

  // Appends the cleaned lines of GCodeFilePath to CleanedGCodeLines and sets
  // GCodeNumberOfLines. False after "PE2" (unreadable file, over-long line)
  // or, silently, when a cancel was seen.
  bool CleanGCodeFile();

  // ---- Firmware dialogue (firmware_dialogue.cc) ----------------------------

  // Each step below sends its command on the wire over UsbPort and Reader
  // (FirmwarePort, which frames it) and judges the lines of its wait until
  // one decides, within the silence and exchange limits, and writes its
  // own status line where it fails. A wait that fails reports "PE4", closes
  // the port and ends kFailed. All but the reset end kCanceled when a cancel
  // is seen while the printer talks without deciding or is quiet; a refusal
  // by the printer ends kRefused, for the run to reset it.
  // The first three meet stock firmware still saving the file of an upload
  // cut off (it refuses their plain command, asking for line numbers): they
  // close that file with a plain "M29" and send their command once more; a
  // second refusal ends them with their own code, as noted.
  StepEnd IsL2Working();         // the firmware check: "G802" answered "ok"; "PE4"
  StepEnd InitSDCard();          // "M21": "SD card ok" then "ok"; "PE9" on "SD init fail"
  StepEnd StartWritingSDCard();  // "M28 <new Filename>"; "PE10", "PE12", "PE6"
  // "M29 <Filename>" until "Done saving file."; on "Missing error message
  // !!!!!!!" kFailed with nothing reported: the port is closed.
  StepEnd StopWritingSDCard();
  StepEnd StartPrinting();       // "M32 <Filename>" until "ok"
  StepEnd ResetPrinter(std::chrono::milliseconds limit);  // "G801" until "ok"

  // ---- Upload-and-print run (upload_claim.cc, transfer_run.cc,
  //      file_stream.cc, run_cleanup.cc) ---------------------------------------

  // One upload at a time. While a claim is held, its run is the record's
  // only one and cancels reach it; destroying the claim releases it and
  // drops a cancel that came too late. An empty claim releases nothing.
  class UploadClaim {
   public:
    UploadClaim() = default;  // empty
    UploadClaim(UploadClaim&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)) {}
    UploadClaim& operator=(UploadClaim&&) = delete;
    ~UploadClaim();

    bool held() const { return owner_ != nullptr; }

   private:
    friend class SerialFileTransmitter;
    explicit UploadClaim(SerialFileTransmitter* owner) : owner_(owner) {}

    SerialFileTransmitter* owner_ = nullptr;  // the record whose run it holds
  };

  // A held claim when no upload holds one, else an empty claim.
  UploadClaim ClaimUpload();

  // The handler's one entry: claims, then runs TransferFile(). While another
  // upload holds the claim: "PE1" at once and false, that upload untouched.
  bool Upload(std::string path, std::string port);

  // The whole upload of `path` to the SD card through `port` and the start
  // of its print, run under `claim`, which it releases when it ends; sets
  // GCodeFilePath and PortName first and clears the run state last. True
  // only after "PM5". Without a claim held on this record: false at once,
  // touching nothing.
  bool TransferFile(UploadClaim claim, std::string path, std::string port);

  // Writes line CurrentLine; CurrentLine becomes the line the books say
  // runs next. Writes a "Pct:" line when one is due (see ReportDueProgress).
  void SendCurrentLine();

  // Takes the printer's next event for the lines in flight (FirmwarePort::
  // Next) and follows it: an answer is booked (see line_window.h), and
  // CurrentLine set where the books say the run goes on (back to the
  // count's next line); a temperature report, busy or wait line is passed
  // over; numbered, no answer for as long as the link's answers take
  // (AnswerPace) asks the firmware for its count. kDone then. "PE10" and kRefused for a line refused for good, an
  // answer that fits nothing, any other line, or the count question carried
  // out as a command (the firmware saves no more); "PE2" and kRefused when
  // the printer asks for numbered lines and they would not store the file
  // exactly (numbered_carry.h); "PE4" and kFailed when the
  // wait fails or no answer came within the exchange limit; kCanceled when
  // a cancel is seen while the printer is quiet.
  StepEnd IsReadyToSend();

  // After a cancel: reads the answers to the lines in flight, closes the SD
  // file, resets the printer and closes the port; every wait of it takes
  // what is left of the clean-up limit, so it all ends within that limit.
  // TransferFile() then clears the run.
  void ResetFileTransmitter();

  // The run's last resort (it recovers no buffer, whatever the name says):
  // reports `program_message` on standard output and
  // closes the port; TransferFile() then clears the run state, so nothing
  // stays held or stale.
  void PanicBufferRecover(std::string_view program_message);

  // Sets IsCanceled when a run is active; a cancel with no run to stop is
  // dropped, so it can never stop a later upload.
  void RequestCancel();

  // ---- Z-offset calibration (z_offset.cc) ----------------------------------
  // Every step opens `port_name` itself and closes it before returning; none
  // touches UsbPort or Reader. The steps that wait start on a quiet line
  // (StartOnQuietLine, step_quiet_start; within an update, only the first:
  // each step reads its answer through) and close a file left saving, as
  // the upload's first steps do, and fail with "PE4" when refused again.

  // Opens `port_name` with the serial link settings; null on failure. No
  // status line: each caller decides what to report.
  std::unique_ptr<SerialPort> ConnectToPrinter(const std::string& port_name);

  // The printer's answer to "M851", what came before it dropped: the first
  // line that states the offset (IsOffsetReport), or else the second line
  // that is neither said on its own, a print notice, an "ok", a refusal
  // ("Error:") nor an echo line.
  // On a port known for stock firmware (IsKnownStockPort) only a report
  // that two answers state alike counts: asked twice at once, and once more
  // when they differ or one is lost.
  // "PE1" when the port does not open (as the value only, no status line),
  // or empty text after "PE4".
  std::string GetZOffsetValue(const std::string& port_name);

  // SetZAxis(), then SaveConfiguration(); when both succeed, reports "PM3",
  // then DoAutoHome() and MoveZAxisToHome(). True when the offset was set and
  // saved; false at the first step that failed, which has reported why.
  // It first asks whether a print from the card runs, on every port: while
  // one runs or is paused, or the printer talks for two seconds without
  // saying, "PE1" and nothing more is sent; "PE4" when it says nothing at
  // all. On a port known for stock firmware every command goes numbered,
  // the question too (AskCardPrintNumbered, behind the plain check and a
  // reset of the firmware's count; a board that answered the check and then
  // states nothing within two seconds, or to three asks, is held off: "PE1"),
  // so a damaged one is refused and sent again instead of carried out;
  // elsewhere the question goes plain (AskCardPrint).
  bool UpdateZAxis(const std::string& offset_value,
                   const std::string& port_name);

  // Drops pending input, sends "M851 Z<offset_value>" and waits for "ok";
  // numbered on a port known for stock firmware, as in UpdateZAxis().
  // False, sending nothing, when the value holds a line break; after "PE1"
  // when the port does not open; after "PE4" when the wait fails.
  bool SetZAxis(const std::string& offset_value, const std::string& port_name);

  // Drops pending input, sends "M500" (store the settings) and waits for
  // "ok". False after "PE1" or "PE4", as SetZAxis().
  bool SaveConfiguration(const std::string& port_name);

  // Sends "G28" (home every axis) and closes at once; the printer's answer
  // to a move is never read. "PE1" when the port does not open.
  void DoAutoHome(const std::string& port_name);

  // Sends "G1 Z0" (Z to zero) the same way as DoAutoHome().
  void MoveZAxisToHome(const std::string& port_name);

  // True once an upload through `port` has met stock open firmware (its
  // check answered as a command it does not know); kept for the life of
  // the process.
  bool IsKnownStockPort(const std::string& port) const;

  // What the record was made with: its limits, status channels and opener.
  const TransmitterOptions& options() const { return options_; }

 private:
  using Clock = std::chrono::steady_clock;

  // What one run keeps beside the record's fields. RunTransfer() resets all
  // of it when a run starts. Of the record's fields a run changes,
  // ClearRunState() clears CleanedGCodeLines, PortName, CurrentLine,
  // PreviousLine and FileTransferPercentage when it ends; GCodeFilePath,
  // GCodeNumberOfLines, Filename and PreviousFileName stay for the next run
  // to overwrite (PreviousFileName is what that run closes on a refusal).
  struct RunState {
    // The wire over UsbPort and Reader; dropped before they are.
    std::unique_ptr<FirmwarePort> wire;
    bool file_requested = false;    // "M28" was sent
    bool file_open = false;         // the firmware opened the SD file
    bool stock = false;             // the check's answer showed stock firmware
    LineWindow window;               // the lines in flight and the count
    FirmwarePort::Wait answer_wait;  // the wait for the next answer's bounds
    std::int64_t progress_line = 0;  // the next line whose progress is due
    // The firmware asked for line numbers stating a count no line of this
    // file can follow; the clean-up resets it for the next upload.
    bool count_unusable = false;
    // The clean-up runs: a failed wait neither reports nor closes the port,
    // so that every later step is still tried; it reports once at its end.
    bool cleaning_up = false;
    bool cleanup_wait_failed = false;
    // The firmware ran the count question as a command: it saves no more.
    bool saving_ended = false;
    int unreadable_in_row = 0;  // refusals whose count did not read whole
    AnswerPace pace;            // how long the printer's answers take
    // A refusal came from a board deaf after them: the question its lines
    // behind need waits for the board's next answer or the ask.
    bool question_held = false;
    // When the question the books need goes out: a round trip after they
    // first needed it, so that the refusals of the lines behind the refused
    // one, which settle them, come first. kNever while none is needed.
    Clock::time_point question_at = FirmwarePort::kNever;
    std::int64_t refused_at = -1;  // the count the last fresh refusal stated
    // When the last lines went out, each at its index modulo the size: how
    // late a refusal came shows when the next is due.
    std::array<Clock::time_point, 256> written_at{};
    int unanswered_asks = 0;       // asks due with no answer since, at most 4
    bool asked_again = false;      // an ask fell due since the last answer
    // The cleaned file as numbered lines would carry it, looked at before
    // the port opens; and whether numbering was refused for it ("PE2").
    FileCarry carry;
    bool carry_refused = false;
  };

  // How a command's wait is bounded.
  struct WaitOptions {
    bool cancelable = false;  // ends kCanceled when a cancel is seen
    // Ends the wait this long after it began; zero: the exchange limit.
    std::chrono::milliseconds limit{0};
    // The count's reset, which stock firmware takes under any number: any
    // refusal of it sends it again.
    bool any_number = false;
    // A wait that fails reports nothing and leaves the port open: the step
    // says what the failure means.
    bool step_reports_failure = false;
    // Numbered only: once the answer is overdue, the firmware is asked for
    // its count; when it shows the command taken, the wait ends kDone with
    // *answer_lost set, the answer's words lost. Null: never asked.
    bool* answer_lost = nullptr;
  };

  // What the printer said to the lines of the file, read whole.
  struct Answer {
    enum Kind {
      kOk,        // an "ok"
      kCount,     // a refusal that states the firmware's count
      kQuestion,  // a refusal of a plain line: the answer to a question
      kOther,     // a refusal with no count, or no answer at all
      // Numbered only: no answer the run knows (a damaged one, say), which
      // decides nothing; or a refusal whose count does not read whole
      // ("Last Line: L" and "Resend: L+1" both, agreeing), which the count
      // question then states again.
      kNoise,
      kUnreadable,
    } kind = kOther;
    std::int64_t last_line = 0;  // kCount, kQuestion: "Last Line: <L>"
    int oks = 1;                 // kOk: two when a damaged line feed joined two
  };

  bool RunTransfer();       // TransferFile() without its claim and last resort
  bool OpenUploadPort();    // UsbPort, Reader and the wire over them; "PE1"
  StepEnd OpenUploadFile(); // the steps from the check to the open SD file
  StepEnd SendFile();       // streams every line until the printer took it
  void ClearRunState();     // the fields a run resets when it ends
  void EndUploadRun();      // releases the claim and drops a late cancel
  // The wire over UsbPort and Reader: the one a run made at its open, or
  // one over a port set from outside (no fresh open, then).
  FirmwarePort& Wire();
  // The one failure tail: writes `code` (unless empty) to standard error,
  // closes the port, kFailed.
  StepEnd Fail(std::string_view code);
  // The tail of every wait that failed: Fail("PE4"), or in the clean-up
  // only noted. kFailed.
  StepEnd WaitFailed();
  // Sends the table's `name` (with a blank and `argument`, even an empty
  // one), framed as the wire frames commands now.
  void SendCommand(CommandName name, const FirmwarePort::SendOptions& options = {});
  void SendCommand(CommandName name, std::string_view argument,
                   const FirmwarePort::SendOptions& options = {});
  // Reads the lines that answer the command just sent into `judge` until
  // one decides; "PE4" and kFailed, the port closed, when the wait fails. A
  // numbered command that the printer refuses is sent again, up to the
  // resend limit; refused for good, or refused again after a left file's
  // close (FirmwarePort::SendOptions), it ends kRefused with nothing
  // reported.
  StepEnd AwaitDecision(const std::function<Verdict(std::string_view)>& judge,
                        const WaitOptions& options);
  // The refusal of the numbered command just sent, which `line` starts,
  // read through its "ok". A count that shows the command taken refuses
  // nothing (*taken). The command goes again (kLine) while the count is
  // one short of it, or does not read whole, `resends` times at most in
  // all; else kRefused, or how the read ended.
  FirmwarePort::Event::Kind FollowCommandRefusal(std::string_view line,
                                                 const FirmwarePort::Wait& wait,
                                                 bool any_number, int* resends,
                                                 bool* taken);
  // After a decision: reads the refusals of `unanswered` questions still
  // due, each within a short silence. kDone, or kCanceled.
  StepEnd ReadQuestionsThrough(int unanswered, const FirmwarePort::Wait& wait);
  // The cancelable wait of a step before the file's lines.
  StepEnd AwaitStepDecision(const std::function<Verdict(std::string_view)>& judge);
  // One "M21" and its answer. With `unclear`, an "ok" that came after noise
  // and no "SD card ok" sets it and ends the wait: which answer the noise
  // was, only asking again tells.
  StepEnd InitSDCardOnce(bool* unclear);
  // Stock firmware only: its count set to 0, so every later line goes
  // numbered from 1; "PE4" when it never answers.
  StepEnd ResetLineCount();
  // Stock firmware only: "M110 N<next - 1>", numbered so, which sets its
  // count so that the next line goes as `next`; awaited as `options` say.
  StepEnd SetLineCount(std::int64_t next, WaitOptions options);
  // Stock firmware only, right after ResetLineCount(): "M27", numbered (one
  // bit off, a plain one is "M25", a pause); while it prints from its card,
  // "PE6" and kFailed with nothing more sent, the port closed: opening a
  // file for writing would end that print and put its queued moves into our
  // file. An "ok" whose state was lost to noise asks again, the count reset
  // first so that the file's numbers stay where they were; no state within
  // 2 s is "PE6" too.
  StepEnd CheckNotPrinting();
  // Stock firmware, once "M28" was answered: the count question, which a
  // firmware that saves refuses stating the count our commands left, and
  // one that does not carries out ("ok T:..."); *saving says which. Asked
  // again when the answer was lost, three times at most; kFailed after
  // "PE4" when none came.
  StepEnd AskWhetherSaving(bool* saving);
  // "M29 <Filename>" until the firmware says it closed the file, one way
  // or the other (or, once it saves no more, its bare "ok"); *saved tells
  // whether it said "Done saving file.".
  StepEnd CloseSDFile(const WaitOptions& options, bool* saved);

  // ---- Streaming (file_stream.cc)
  std::string_view FileLineBytes(std::int64_t index);  // as it goes out
  void ReportDueProgress();                  // "Pct:" for the line now due
  // Asks the firmware for its count, and books the question.
  void AskForCount();
  // When the question refused lines in flight need is due, the books
  // having first needed it at `now`: once the line written last would have
  // been refused, the refusal settling them all.
  Clock::time_point QuestionDue(Clock::time_point now) const;
  // Renews the wait for the next answer, its cancel kept: the exchange
  // limit from now, and (numbered) an ask due when the link's answers
  // should have come (RestartAsk, AnswerPace).
  void RestartAnswerWait();
  void RestartAsk();
  // Takes the wire's next event for the lines in flight and follows it: a
  // due ask is made, a report or (numbered) noise passed over, a refusal
  // whose count does not read whole answered by asking (up to
  // kMaxUnreadableInRow in a row), an answer read whole and booked into
  // *booking (*booked then true); the count question carried out as a
  // command sets run_.saving_ended. kFailed after WaitFailed().
  StepEnd FollowNextEvent(LineWindow::Booking* booking, bool* booked);
  // Reads the rest of an answer to the lines of the file that `line` starts
  // (a refusal through its "ok") into *answer.
  StepEnd ReadAnswer(std::string_view line, Answer* answer);
  // Lines in flight while they pay on this board, else one at a time.
  void FitWindowToBoard();
  // Times the answer heard at `heard` and decides whether a question waits.
  void NoteAnswerPace(Clock::time_point heard, const Answer& answer);
  // What a refusal read through its "ok" tells the books; numbered, a
  // count only whole.
  static Answer AnswerOfRefusal(const Refusal& refusal, bool numbered);
  // Books `answer` in the window; CurrentLine is then where the books say
  // the run goes on. The one rule for every answer, during the run and its
  // clean-up.
  LineWindow::Booking BookAnswer(const Answer& answer);
  // "PE10" and kRefused unless `booking` lets the run go on.
  StepEnd FollowBooking(LineWindow::Booking booking);
  StepEnd RefuseLine();  // "PE10" ("PE2" once numbering was refused); kRefused
  // A plain line refused for line numbers: the file goes again, numbered,
  // unless numbered lines would not store it exactly (run_.carry_refused).
  void StartNumbering(std::int64_t last_line);

  // ---- Clean-up (run_cleanup.cc)
  // The best-effort end of a run that stopped early: answers in flight
  // read, the SD file closed when `close_file`, the count reset where the
  // firmware's was unusable, the printer reset, the port closed. Each step
  // has its share of the clean-up limit and is tried whatever the one
  // before met, so the file is closed and the reset sent within the limit;
  // "PE4" once when any wait failed.
  void CleanUpPrinter(bool close_file);
  // Reads the answers still due to the lines in flight, asking for the
  // count where only it can tell, until none is due, the books cannot be
  // reconciled or the firmware is seen to save no more; by `deadline`.
  StepEnd DrainInFlight(Clock::time_point deadline);

  std::mutex upload_run_mutex_;     // guards upload_run_active_ and cancels
  bool upload_run_active_ = false;
  RunState run_;

  TransmitterOptions options_;

  void RememberStockPort(const std::string& port);

  mutable std::mutex stock_ports_mutex_;  // guards stock_ports_
  std::set<std::string> stock_ports_;     // see IsKnownStockPort()
};

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_SERIAL_FILE_TRANSMITTER_H_
