#include "tools/printer_board.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tools/numbered_line.h"

namespace printer_link {
namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;

// The two forms stock firmware writes its temperature report in.
constexpr std::string_view kReports[] = {
    "T:210.00 /210.00 B:60.00 /60.00 @:0 B@:0",
    " T:210.00 /210.00 B:60.00 /60.00 @:0 B@:0",
};

// A name the card folder can hold as a file of its own.
bool IsCardName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

bool ReadWhole(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream whole;
  whole << in.rdbuf();
  *content = std::move(whole).str();
  return true;
}

}  // namespace

PrinterBoard::PrinterBoard(const SimulatorOptions& options, PacedLink* link)
    : o_(options),
      link_(link),
      z_offset_(options.z_offset),
      noise_(options.corrupt_answers_every, static_cast<std::uint64_t>(options.seed)) {}

PrinterBoard::~PrinterBoard() {
  CloseFile();
  if (log_ != nullptr) std::fclose(log_);
  if (stamps_ != nullptr) std::fclose(stamps_);
}

bool PrinterBoard::OpenFiles() {
  if (!o_.stamps_path.empty()) {
    stamps_ = std::fopen(o_.stamps_path.c_str(), "ab");
    if (stamps_ == nullptr) return false;
  }
  if (!o_.counts_path.empty()) {
    // Written at exit; a name that cannot be written fails now instead.
    std::FILE* counts = std::fopen(o_.counts_path.c_str(), "wb");
    if (counts == nullptr) return false;
    std::fclose(counts);
  }
  if (o_.log_path.empty()) return true;
  log_ = std::fopen(o_.log_path.c_str(), "ab");
  return log_ != nullptr;
}

void PrinterBoard::Start(std::int64_t now_ns) {
  now_ns_ = busy_until_ns_ = now_ns;
  if (o_.auto_report_ms > 0) next_report_ns_ = now_ns + o_.auto_report_ms * kNsPerMs;
}

bool PrinterBoard::RunUntil(std::int64_t now_ns, bool reports_go_out) {
  for (;;) {
    // The ring is emptied when the error line has left, before the resend.
    if (clear_ring_at_ns_ <= now_ns) {
      link_->ArriveUntil(clear_ring_at_ns_);
      link_->ClearRing();
      clear_ring_at_ns_ = kNever;
    }
    if (busy_until_ns_ > now_ns) {
      link_->ArriveUntil(now_ns);
      return true;
    }
    const std::int64_t free_at = busy_until_ns_;
    link_->ArriveUntil(free_at);
    const std::int64_t report_at = std::max(next_report_ns_, free_at);
    if (report_at <= now_ns && report_at <= WorkAt()) {
      Report(report_at, reports_go_out);
      continue;
    }
    // Like the firmware's main loop: read every whole line the queue has
    // room for, fill the rest from the print, then carry out the oldest
    // command. A board stalled after a refusal reads nothing.
    const bool reads = free_at >= reads_from_ns_;
    if (reads && QueueHasRoom() && link_->HasLine()) {
      if (!ReadLine(free_at)) return false;
      continue;
    }
    if (QueueHasRoom() && PrintWantsSlot()) {
      FetchPrint();
      continue;
    }
    if (!queue_.empty()) {
      CarryOutNext(free_at);
      continue;
    }
    if (!reads) {
      // Idle until the stall ends; what lands meanwhile fills the ring.
      if (reads_from_ns_ > now_ns) {
        link_->ArriveUntil(now_ns);
        return true;
      }
      busy_until_ns_ = reads_from_ns_;
      continue;
    }
    std::int64_t line_at = link_->ArriveUntilLineFeed(now_ns);
    if (line_at == kNever) return true;
    if (!ReadLine(std::max(line_at, free_at))) return false;
  }
}

std::int64_t PrinterBoard::NextEventNs() const {
  return std::min(WorkAt(), std::max(next_report_ns_, busy_until_ns_));
}

bool PrinterBoard::QueueHasRoom() const {
  // Stock firmware queues 4 commands; the plain one carries out each line
  // before it reads the next.
  const std::size_t slots = o_.require_line_numbers ? 4 : 1;
  return queue_.size() < slots;
}

bool PrinterBoard::PrintWantsSlot() const {
  return print_ != nullptr &&
         (print_->HasMore() || (print_->ReadOut() && !print_end_queued_));
}

void PrinterBoard::FetchPrint() {
  if (!print_->HasMore()) {
    queue_.push_back({"M1001", Command::kPrintEnd, "", false});
    print_end_queued_ = true;
    return;
  }
  std::string line;
  if (print_->Fetch(&line)) queue_.push_back({std::move(line), Command::kPrint, "", false});
}

std::int64_t PrinterBoard::WorkAt() const {
  // An empty queue has room: for the print's next line, else for a line
  // of the ring once the board may read.
  if (!queue_.empty() || PrintWantsSlot()) return busy_until_ns_;
  const std::int64_t reads_at = std::max(busy_until_ns_, reads_from_ns_);
  if (link_->HasLine()) return reads_at;
  return std::max(reads_at, link_->NextLineFeedNs());
}

bool PrinterBoard::ReadLine(std::int64_t at_ns) {
  std::string line;
  link_->TakeLine(&line);
  now_ns_ = at_ns;
  if (log_ != nullptr) std::fwrite(line.data(), 1, line.size(), log_);
  ++lines_;
  if (lines_ == 1) Stamp("first-line", at_ns);
  if (o_.unplug_after >= 0 && lines_ > o_.unplug_after) {
    FlushLog();
    return false;
  }
  if (o_.silent_after < 0 || lines_ <= o_.silent_after) {
    line.pop_back();  // the line feed
    Handle(line);
  }
  busy_until_ns_ = now_ns_;
  return true;
}

void PrinterBoard::CarryOutNext(std::int64_t at_ns) {
  now_ns_ = at_ns;
  const Command command = std::move(queue_.front());
  queue_.pop_front();
  if (command.source == Command::kHost) {
    Execute(command);
  } else {
    CarryOutPrintLine(command);
  }
  busy_until_ns_ = now_ns_;
}

void PrinterBoard::Report(std::int64_t at_ns, bool reports_go_out) {
  const std::int64_t period = o_.auto_report_ms * kNsPerMs;
  if (!reports_go_out) {
    next_report_ns_ = at_ns + period;
    return;
  }
  now_ns_ = at_ns;
  Send(kReports[reports_++ % 2]);
  busy_until_ns_ = now_ns_;
  next_report_ns_ = std::max(next_report_ns_ + period, at_ns + 1);
}

void PrinterBoard::Reboot(std::int64_t now_ns) {
  CloseFile();
  EndPrint();
  queue_.clear();
  link_->Reset();
  last_line_ = last_damaged_ = 0;
  now_ns_ = busy_until_ns_ = reads_from_ns_ = now_ns;
  clear_ring_at_ns_ = kNever;
}

void PrinterBoard::Ignore(std::string_view bytes) {
  if (log_ == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), log_);
  FlushLog();
}

void PrinterBoard::Greet(std::int64_t now_ns) {
  now_ns_ = std::max(now_ns, busy_until_ns_);
  Reply("start");
  Reply("echo: External Reset");
  Reply("echo:printer-simulator ready");
  busy_until_ns_ = now_ns_;
}

void PrinterBoard::FlushLog() {
  if (log_ != nullptr) std::fflush(log_);
}

void PrinterBoard::WriteCounts() {
  if (o_.counts_path.empty()) return;
  std::FILE* counts = std::fopen(o_.counts_path.c_str(), "wb");
  if (counts == nullptr) return;
  std::fprintf(counts, "resends %ld\ndropped-bytes %" PRId64 "\nlines %ld\n", resends_,
               link_->dropped_bytes(), lines_);
  std::fclose(counts);
}

bool PrinterBoard::Fault(const char* name) const { return o_.faults.count(name) != 0; }

void PrinterBoard::Reply(std::string_view text) {
  if (o_.delay_ms > 0) now_ns_ += o_.delay_ms * kNsPerMs;
  if (o_.echo) Send("echo:busy: processing");
  // The test for zero comes first to keep the remainder defined. A draw that `chatter` divides
  // evenly puts one extra line before the reply, by turns busy and wait.
  if (o_.chatter > 0 && chatter_random_() % o_.chatter == 0) {
    Send(chatter_wait_next_ ? "wait" : "echo:busy: processing");
    chatter_wait_next_ = !chatter_wait_next_;
  }
  Send(text);
}

void PrinterBoard::Ok() { Reply(Fault("crlf-ok") ? "ok\r" : "ok"); }

void PrinterBoard::Send(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  noise_.Pass(&line);
  now_ns_ = link_->BoardWrote(line, now_ns_);
}

void PrinterBoard::Stamp(const char* event, std::int64_t at_ns) {
  if (stamps_ == nullptr) return;
  std::fprintf(stamps_, "%s %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 "\n",
               event, at_ns, link_->arrived_bytes(), link_->sent_bytes(),
               link_->max_late_ns(), link_->total_late_ns());
  std::fflush(stamps_);
}

void PrinterBoard::Handle(std::string_view raw) {
  std::string damaged;
  if (!o_.corrupt_command.empty() && !command_damaged_ &&
      raw.find(o_.corrupt_command) != std::string_view::npos) {
    // Noise on the way in: the last character of the command, where a
    // value's last digit stands, before a checksum that then no longer fits.
    command_damaged_ = true;
    damaged.assign(raw);
    std::size_t end = damaged.find('*');
    if (end == std::string::npos) end = damaged.find('\r');
    if (end == std::string::npos) end = damaged.size();
    if (end > 0) damaged[end - 1] ^= 0x01;
    raw = damaged;
  }
  if (o_.require_line_numbers) return HandleAsStock(raw);
  if (IsNumbered(raw)) return HandleNumbered(raw);
  queue_.push_back({std::string(raw), Command::kHost, "", false});
}

void PrinterBoard::HandleAsStock(std::string_view raw) {
  const long refusals = resends_;
  for (std::size_t begin = 0; begin <= raw.size();) {
    std::size_t end = std::min(raw.find('\r', begin), raw.size());
    std::string buffer = FirmwareKeeps(raw.substr(begin, end - begin));
    begin = end + 1;
    std::string_view line = buffer;
    while (!line.empty() && line[0] == ' ') line.remove_prefix(1);
    if (line.empty()) continue;
    if (IsNumbered(line)) {
      HandleNumbered(line);
    } else if (file_ != nullptr && !FirmwareClosesFile(line)) {
      RequestResend("No Checksum with line number");
    } else {
      queue_.push_back({std::string(line), Command::kHost, std::string(line),
                        FirmwareClosesFile(line)});
    }
    // A refusal empties the receive buffer, and the rest of the line with it.
    if (resends_ != refusals && o_.clear_rx_on_error) return;
  }
}

// Checks a host-numbered line in the order stock firmware does: its number,
// then its checksum. Only a line that passes is carried out.
void PrinterBoard::HandleNumbered(std::string_view raw) {
  if (raw.size() > 1 && raw.back() == '\r') raw.remove_suffix(1);
  std::string damaged;
  NumberedLine line = ParseNumbered(raw);
  // Damaged the first time it comes in order: a copy that comes out of
  // order behind a resend request is refused anyway, and must not use up
  // the damage.
  if (o_.corrupt_every > 0 && line.number > last_damaged_ && !line.content.empty() &&
      line.number == last_line_ + 1 && line.number % o_.corrupt_every == 0) {
    last_damaged_ = line.number;
    damaged.assign(raw);
    damaged[line.content.data() - raw.data() + line.content.size() - 1] ^= 0x01;
    line = ParseNumbered(damaged);
  }
  const std::string_view seen = damaged.empty() ? raw : std::string_view(damaged);
  long number = line.number;
  const bool reset = o_.require_line_numbers ? FirmwareSeesReset(seen, &number)
                                             : IsLineNumberReset(line.content, &number);
  if (!reset && line.number != last_line_ + 1) {
    // A copy of a line just taken comes when the host sent it again while
    // a resend request was on its way: passed over without a word.
    if (line.number == last_line_ || line.number == last_line_ - 1) return;
    return RequestResend("Line Number is not Last Line Number+1");
  }
  if (!line.has_checksum) return RequestResend("No Checksum with line number");
  if (!line.checksum_matches) return RequestResend("checksum mismatch");
  last_line_ = number;
  if (reset) last_damaged_ = std::min(last_damaged_, last_line_);
  queue_.push_back({std::string(line.content), Command::kHost,
                    std::string(FirmwareCardText(seen)), FirmwareClosesFile(seen)});
}

void PrinterBoard::RequestResend(std::string_view error) {
  Reply("Error:" + std::string(error) + ", Last Line: " + std::to_string(last_line_));
  // The firmware reads out all it has received before it asks again.
  if (o_.clear_rx_on_error) clear_ring_at_ns_ = now_ns_;
  Reply("Resend: " + std::to_string(last_line_ + 1));
  ++resends_;
  Ok();
  HoldReading();
}

void PrinterBoard::HoldReading() {
  if (o_.stall_after_refusal_ms > 0) {
    reads_from_ns_ = now_ns_ + o_.stall_after_refusal_ms * kNsPerMs;
  }
}

// Carries out the command (without any envelope) or stores it in the open
// file.
void PrinterBoard::Execute(const Command& queued) {
  std::string_view line = queued.text;
  std::string_view command = line;
  if (!command.empty() && command.back() == '\r') command.remove_suffix(1);
  std::string_view word = command.substr(0, command.find(' '));
  std::string_view argument;
  if (word.size() < command.size()) argument = command.substr(word.size() + 1);

  if (file_ != nullptr) {
    // Stock firmware ends the saving at an "M29" anywhere in a line, and
    // stores a numbered line up to its first "*" (Command::card).
    const bool stock = o_.require_line_numbers;
    if (stock ? queued.closes_file : word == "M29") {
      Stamp("file-close", now_ns_);
      CloseFile();
      Reply(Fault("save-missing") ? "Missing error message !!!!!!!" : "Done saving file.");
      return Ok();
    }
    WriteFileLine(stock ? std::string_view(queued.card) : line);
    if (Fault("file-line-error") && file_lines_ >= o_.fault_line) {
      Reply("Error:Line rejected");
    } else {
      Ok();
    }
    return;
  }

  if (word == "M21") {
    Reply(Fault("sd-init-fail") ? "echo:SD init fail" : "echo:SD card ok");
    Ok();
  } else if (word == "M28") {
    // Stock firmware ends a print before it opens a file for writing.
    if (o_.require_line_numbers) EndPrint();
    StartFile(std::string(argument));
  } else if (word == "M32" && o_.require_line_numbers) {
    StartPrint(std::string(argument));
  } else if (word == "M27" && o_.require_line_numbers) {
    ReportPrint();
  } else if (word == "M110") {
    IsLineNumberReset(command, &last_line_);
    last_damaged_ = std::min(last_damaged_, last_line_);
    Ok();
  } else if (word == "M851" && argument.empty()) {
    // A real board takes a moment to answer; the service discards its input
    // right after sending this command, before the report arrives.
    now_ns_ += o_.report_delay_ms * kNsPerMs;
    std::string report;
    if (o_.require_line_numbers) {
      // Stock firmware restates the setting as the command that would set it.
      char text[64];
      std::snprintf(text, sizeof text, "  M851 X10.00 Y10.00 Z%.2f ; (mm)",
                    std::strtod(z_offset_.c_str(), nullptr));
      report = text;
    } else {
      Reply("echo:Probe offset (mm):");
      report = "echo:  Probe X0.00 Y0.00 Z" + z_offset_;
    }
    if (reports_damaged_ < o_.corrupt_reports) {
      // Noise on the way out, on the value's last digit: each damaged
      // report says another value.
      const std::size_t digit = report.find_last_of("0123456789");
      if (digit != std::string::npos) report[digit] ^= 1 << (reports_damaged_ % 3);
      ++reports_damaged_;
    }
    Reply(report);
    Ok();
  } else if (word == "M851" && argument.starts_with("Z")) {
    z_offset_ = std::string(argument.substr(1));
    Ok();
  } else if (word == "M105" && o_.require_line_numbers) {
    // Stock firmware states its temperatures on the "ok" line itself.
    Reply("ok" + std::string(kReports[1]));
  } else if (word == "M500") {
    Reply("echo:Settings stored");
    Ok();
  } else if (o_.require_line_numbers && (word == "G802" || word == "G801")) {
    // Stock firmware knows neither the check nor the reset.
    Reply("echo:Unknown command: \"" + std::string(word) + "\"");
    Ok();
  } else {
    // G802, G801, M32, G28, G1 and anything unknown.
    Ok();
  }
}

void PrinterBoard::StartFile(const std::string& name) {
  if (Fault("open-failed")) return (Reply("open failed, File: " + name + "."), Ok());
  if (Fault("write-error")) return (Reply("echo:error writing to file: " + name), Ok());
  if (Fault("line-number")) {
    Reply("Error:Line Number is not Last Line Number+1, Last Line: 0");
    Reply("Resend: 1");
    ++resends_;
    Ok();
    return HoldReading();
  }
  if (Fault("lone-ok")) return Ok();
  if (!IsCardName(name)) {
    Reply("open failed, File: " + name + ".");
    return Ok();
  }
  file_ = std::fopen((o_.sd_dir + "/" + name).c_str(), "wb");
  if (file_ == nullptr) {
    Reply("open failed, File: " + name + ".");
    return Ok();
  }
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  file_lines_ = 0;
  // Stock firmware names the new file first, as the peer does.
  if (o_.require_line_numbers) Reply("echo:Now fresh file: " + name);
  Reply("Writing to file: " + name);
  Ok();
  Stamp("file-open", link_->LastByteDeliveryNs());
}

void PrinterBoard::CloseFile() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void PrinterBoard::WriteFileLine(std::string_view line) {
  ++file_lines_;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  now_ns_ += o_.line_time_us * 1000;
}

void PrinterBoard::CarryOutPrintLine(const Command& command) {
  // The print's lines queued behind an "M28" go into the new file.
  if (file_ != nullptr) return WriteFileLine(command.text);
  // Like the firmware's own end command, it ends whatever print runs now.
  if (command.source == Command::kPrintEnd) {
    Reply("Done printing file");
    return EndPrint();
  }
  now_ns_ += o_.print_line_ms * kNsPerMs;
}

// A file that does not open still starts a print, of nothing: the firmware
// reports it printing until something else ends it.
void PrinterBoard::StartPrint(const std::string& name) {
  EndPrint();
  Reply("echo:Now fresh file: " + name);
  std::string content;
  if (IsCardName(name) && ReadWhole(o_.sd_dir + "/" + name, &content)) {
    Reply("File opened: " + name + " Size: " + std::to_string(content.size()));
    Reply("File selected");
  } else {
    Reply("open failed, File: " + name + ".");
  }
  print_ = std::make_unique<SdPrint>(std::move(content));
  Ok();
}

void PrinterBoard::ReportPrint() {
  if (print_ == nullptr) {
    Reply("Not SD printing");
  } else {
    // The firmware ends the size with a line end of its own, "\r\n".
    Reply("SD printing byte " + std::to_string(print_->bytes_read()) + "/" +
          std::to_string(print_->size()) + "\r");
  }
  Ok();
}

void PrinterBoard::EndPrint() {
  print_.reset();
  print_end_queued_ = false;
}

}  // namespace printer_link
