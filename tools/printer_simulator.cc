// printer-simulator: a pretend printer on a pseudo-terminal, for tests,
// benchmarks and trying the service without hardware.
//
// It prints the slave path of its pseudo-terminal on stdout and then answers
// G-code lines the way common open printer firmware does, writing uploaded
// files into a folder that stands for its SD card. Like that firmware it takes
// host-numbered lines "N<k> <line>*<checksum>" in every mode and asks for a
// resend when one arrives damaged or out of order. Faults are switched on
// with options; see Usage().
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "tools/paced_link.h"

namespace {

using printer_link::PacedLink;

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

struct Options {
  std::string sd_dir = "sd-card";
  std::string log_path;
  long delay_ms = 0;
  long report_delay_ms = 50;
  std::set<std::string> faults;
  long fault_line = 1;
  bool echo = false;
  long silent_after = -1;
  long unplug_after = -1;
  std::string z_offset = "-1.25";
  long baud = 0;  // 0: no pacing
  std::string stamps_path;
  bool require_line_numbers = false;
  long corrupt_every = 0;
  bool reboot_on_open = false;
};

// How long a board that reboots when its port opens stays deaf.
constexpr std::chrono::milliseconds kBootTime{1000};

const char* const kFaults[] = {
    "sd-init-fail",    // M21 answers "SD init fail"
    "open-failed",     // M28 answers "open failed, File: NAME."
    "write-error",     // M28 answers "error writing to file: NAME"
    "line-number",     // M28 answers the line-number complaint
    "lone-ok",         // M28 answers a bare "ok" and opens nothing
    "file-line-error", // file lines from --fault-line on get an error, no "ok"
    "save-missing",    // M29 answers "Missing error message !!!!!!!"
    "crlf-ok",         // every "ok" is sent as "ok\r\n"
};

void Usage(std::FILE* to) {
  std::fprintf(to,
      "usage: printer-simulator [options]\n"
      "  --sd-dir DIR          folder standing for the SD card (default sd-card)\n"
      "  --log FILE            append every received line to FILE\n"
      "  --delay-ms N          wait N ms before every reply\n"
      "  --report-delay-ms N   wait N ms before answering M851 (default 50)\n"
      "  --z-offset V          probe offset reported by M851 (default -1.25)\n"
      "  --echo                send an echo line before every reply\n"
      "  --silent-after N      answer the first N lines, then nothing\n"
      "  --unplug-after N      answer the first N lines, then hang up and exit\n"
      "  --fault-line N        first file line hit by file-line-error (default 1)\n"
      "  --baud N              pace both directions as an 8N1 serial line at N baud\n"
      "  --stamps FILE         append the link's time and byte counts to FILE at the\n"
      "                        first line, once an SD file is open, and at its M29\n"
      "  --require-line-numbers  refuse plain lines other than M29 while saving,\n"
      "                        as stock firmware does\n"
      "  --corrupt-every N     damage numbered line k on its first arrival when\n"
      "                        k is a multiple of N, so that it is resent\n"
      "  --reboot-on-open      on every open of the port: deaf for 1 s, then\n"
      "                        \"start\" and a banner\n"
      "  --fault NAME          one of:");
  for (const char* f : kFaults) std::fprintf(to, " %s", f);
  std::fprintf(to, "\n");
}

bool ParseLong(const char* text, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0) return false;
  *out = v;
  return true;
}

// The options by kind: a switch, a text, or a count (>= 0).
const struct {
  std::string_view name;
  bool Options::*field;
} kSwitches[] = {
    {"--echo", &Options::echo},
    {"--require-line-numbers", &Options::require_line_numbers},
    {"--reboot-on-open", &Options::reboot_on_open},
};
const struct {
  std::string_view name;
  std::string Options::*field;
} kTexts[] = {
    {"--sd-dir", &Options::sd_dir},
    {"--log", &Options::log_path},
    {"--stamps", &Options::stamps_path},
    {"--z-offset", &Options::z_offset},
};
const struct {
  std::string_view name;
  long Options::*field;
  long least;
} kCounts[] = {
    {"--delay-ms", &Options::delay_ms, 0},
    {"--report-delay-ms", &Options::report_delay_ms, 0},
    {"--silent-after", &Options::silent_after, 0},
    {"--unplug-after", &Options::unplug_after, 0},
    {"--fault-line", &Options::fault_line, 0},
    {"--baud", &Options::baud, 0},
    {"--corrupt-every", &Options::corrupt_every, 1},
};

// Sets the option `arg` names from `value`; false when it is unknown or the
// value does not fit it.
bool SetOption(std::string_view arg, const char* value, Options* o) {
  for (const auto& t : kTexts) {
    if (arg == t.name) {
      o->*t.field = value;
      return true;
    }
  }
  if (arg == "--fault") {
    for (const char* f : kFaults) {
      if (std::string_view(f) == value) {
        o->faults.insert(value);
        return true;
      }
    }
    return false;
  }
  long n = 0;
  if (!ParseLong(value, &n)) return false;
  for (const auto& c : kCounts) {
    if (arg == c.name) {
      if (n < c.least) return false;
      o->*c.field = n;
      return true;
    }
  }
  return false;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    bool is_switch = false;
    for (const auto& s : kSwitches) {
      if (arg == s.name) {
        o->*s.field = true;
        is_switch = true;
      }
    }
    if (is_switch) continue;
    if (i + 1 >= argc || !SetOption(arg, argv[++i], o)) return false;
  }
  return true;
}

// A host-numbered line "N<number> <content>*<checksum>", taken apart.
struct NumberedLine {
  long number = 0;
  std::string_view content;  // between "N<number> " and "*"
  bool has_checksum = false;
  bool checksum_matches = false;
};

bool IsNumbered(std::string_view line) {
  return line.size() > 1 && line[0] == 'N' &&
         (std::isdigit(static_cast<unsigned char>(line[1])) || line[1] == '-');
}

// Reads the number at the start of `text`; the rest stays in `text`.
long TakeNumber(std::string_view* text) {
  std::size_t i = 0;
  if (i < text->size() && (*text)[i] == '-') ++i;
  while (i < text->size() && std::isdigit(static_cast<unsigned char>((*text)[i]))) ++i;
  long value = std::strtol(std::string(text->substr(0, i)).c_str(), nullptr, 10);
  text->remove_prefix(i);
  return value;
}

// `line` starts with "N" and a number. The checksum is the XOR of every
// byte before the last "*", written in decimal after it.
NumberedLine ParseNumbered(std::string_view line) {
  NumberedLine parsed;
  std::string_view rest = line.substr(1);
  parsed.number = TakeNumber(&rest);
  if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  std::size_t star = line.rfind('*');
  if (star == std::string_view::npos || star < line.size() - rest.size()) {
    parsed.content = rest;
    return parsed;
  }
  parsed.has_checksum = true;
  parsed.content = line.substr(line.size() - rest.size(),
                               star - (line.size() - rest.size()));
  unsigned char sum = 0;
  for (std::size_t i = 0; i < star; ++i) sum ^= static_cast<unsigned char>(line[i]);
  std::string_view digits = line.substr(star + 1);
  parsed.checksum_matches =
      !digits.empty() && digits.size() <= 3 &&
      digits.find_first_not_of("0123456789") == std::string_view::npos &&
      std::strtol(std::string(digits).c_str(), nullptr, 10) == sum;
  return parsed;
}

// True when `content` is a line-number reset "M110"; its "N<k>" argument,
// when it has one, goes into *number (else *number stays).
bool IsLineNumberReset(std::string_view content, long* number) {
  if (content.substr(0, content.find(' ')) != "M110") return false;
  std::size_t n = content.find('N', 4);
  if (n == std::string_view::npos) return true;
  std::string_view rest = content.substr(n + 1);
  if (!rest.empty() && (std::isdigit(static_cast<unsigned char>(rest[0])) || rest[0] == '-')) {
    *number = TakeNumber(&rest);
  }
  return true;
}

class Printer {
 public:
  Printer(const Options& options, int master, PacedLink* link)
      : o_(options), master_(master), link_(link) {}
  ~Printer() { CloseFile(); }

  bool OpenLog() {
    if (!o_.stamps_path.empty()) {
      stamps_ = std::fopen(o_.stamps_path.c_str(), "ab");
      if (stamps_ == nullptr) return false;
    }
    if (o_.log_path.empty()) return true;
    log_ = std::fopen(o_.log_path.c_str(), "ab");
    return log_ != nullptr;
  }

  // Handles every whole line in `bytes`; false once it has hung up.
  bool Receive(const char* bytes, std::size_t size) {
    pending_.append(bytes, size);
    std::size_t begin = 0;
    for (;;) {
      std::size_t feed = pending_.find('\n', begin);
      if (feed == std::string::npos) break;
      std::string_view line(pending_.data() + begin, feed - begin);
      begin = feed + 1;
      if (log_ != nullptr) {
        std::fwrite(line.data(), 1, line.size(), log_);
        std::fputc('\n', log_);
      }
      ++lines_;
      if (lines_ == 1) link_->Stamp(stamps_, "first-line");
      if (o_.unplug_after >= 0 && lines_ > o_.unplug_after) {
        pending_.clear();
        FlushLog();
        return false;
      }
      if (o_.silent_after >= 0 && lines_ > o_.silent_after) continue;
      Handle(line);
    }
    pending_.erase(0, begin);
    // Log first, then answer: once a reply arrives its line is in the log.
    FlushLog();
    SendReplies();
    if (open_stamp_due_) link_->Stamp(stamps_, "file-open");
    open_stamp_due_ = false;
    return true;
  }

  void FlushLog() {
    if (log_ != nullptr) std::fflush(log_);
  }

  // A board that resets when its port opens: whatever was being saved or
  // half received is lost, and line numbers start again.
  void Reboot() {
    CloseFile();
    pending_.clear();
    out_.clear();
    last_line_ = 0;
  }

  // Bytes that arrive while the board boots reach the log, and nothing else.
  void Ignore(const char* bytes, std::size_t size) {
    if (log_ == nullptr) return;
    std::fwrite(bytes, 1, size, log_);
    FlushLog();
  }

  // The greeting of a board that has just booted.
  void Greet() {
    Reply("start");
    Reply("echo: External Reset");
    Reply("echo:printer-simulator ready");
    SendReplies();
  }

 private:
  bool Fault(const char* name) const { return o_.faults.count(name) != 0; }

  void Reply(std::string_view text) {
    if (o_.echo) out_ += "echo:busy: processing\n";
    out_.append(text);
    out_.push_back('\n');
    if (o_.delay_ms > 0) SendReplies(o_.delay_ms);
  }

  void Ok() { Reply(Fault("crlf-ok") ? "ok\r" : "ok"); }

  void SendReplies(long delay_ms = 0) {
    if (out_.empty()) return;
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    WriteAll(out_);
    out_.clear();
  }

  // Sends to whoever holds the slave. When no one reads for a second, the
  // rest is dropped, as a cable with no listener would.
  void WriteAll(std::string_view bytes) {
    link_->Send(bytes, [this](std::string_view b) { return WriteNow(b); });
  }

  bool WriteNow(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(master_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd pfd{master_, POLLOUT, 0};
        if (::poll(&pfd, 1, 1000) > 0 && (pfd.revents & POLLOUT)) continue;
      }
      return false;
    }
    return true;
  }

  void Handle(std::string_view raw) {
    if (IsNumbered(raw)) return HandleNumbered(raw);
    std::string_view command = raw;
    if (!command.empty() && command.back() == '\r') command.remove_suffix(1);
    if (o_.require_line_numbers && file_ != nullptr &&
        command.substr(0, command.find(' ')) != "M29") {
      return RequestResend("No Checksum with line number");
    }
    Execute(raw);
  }

  // Checks a host-numbered line in the order stock firmware does: its
  // number, then its checksum. Only a line that passes is carried out.
  void HandleNumbered(std::string_view raw) {
    if (raw.size() > 1 && raw.back() == '\r') raw.remove_suffix(1);
    std::string damaged;
    NumberedLine line = ParseNumbered(raw);
    if (o_.corrupt_every > 0 && line.number > 0 && !line.content.empty() &&
        line.number % o_.corrupt_every == 0 && line.number != last_damaged_) {
      last_damaged_ = line.number;
      damaged.assign(raw);
      damaged[line.content.data() - raw.data() + line.content.size() - 1] ^= 0x01;
      line = ParseNumbered(damaged);
    }
    long number = line.number;
    const bool reset = IsLineNumberReset(line.content, &number);
    if (!reset && line.number != last_line_ + 1) {
      return RequestResend("Line Number is not Last Line Number+1");
    }
    if (!line.has_checksum) return RequestResend("No Checksum with line number");
    if (!line.checksum_matches) return RequestResend("checksum mismatch");
    last_line_ = number;
    Execute(line.content);
  }

  void RequestResend(std::string_view error) {
    Reply("Error:" + std::string(error) + ", Last Line: " + std::to_string(last_line_));
    Reply("Resend: " + std::to_string(last_line_ + 1));
    Ok();
  }

  // Carries out `line` (without any envelope) or stores it in the open file.
  void Execute(std::string_view line) {
    std::string_view command = line;
    if (!command.empty() && command.back() == '\r') command.remove_suffix(1);
    std::string_view word = command.substr(0, command.find(' '));
    std::string_view argument;
    if (word.size() < command.size()) argument = command.substr(word.size() + 1);

    if (file_ != nullptr) {
      if (word == "M29") {
        link_->Stamp(stamps_, "file-close");
        CloseFile();
        Reply(Fault("save-missing") ? "Missing error message !!!!!!!"
                                    : "Done saving file.");
        return Ok();
      }
      ++file_lines_;
      std::fwrite(line.data(), 1, line.size(), file_);
      std::fputc('\n', file_);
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
      StartFile(std::string(argument));
    } else if (word == "M110") {
      IsLineNumberReset(command, &last_line_);
      Ok();
    } else if (word == "M851" && argument.empty()) {
      // A real board takes a moment to answer; the service discards its
      // input right after sending this command, before the report arrives.
      SendReplies();
      if (o_.report_delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(o_.report_delay_ms));
      Reply("echo:Probe offset (mm):");
      Reply("echo:  Probe X0.00 Y0.00 Z" + z_offset_);
      Ok();
      // Sent now so the delay above only ever applies to this report.
      SendReplies();
    } else if (word == "M851" && argument.starts_with("Z")) {
      z_offset_ = std::string(argument.substr(1));
      Ok();
    } else if (word == "M500") {
      Reply("echo:Settings stored");
      Ok();
    } else {
      // G802, G801, M32, G28, G1 and anything unknown.
      Ok();
    }
  }

  void StartFile(const std::string& name) {
    if (Fault("open-failed")) return (Reply("open failed, File: " + name + "."), Ok());
    if (Fault("write-error")) return (Reply("echo:error writing to file: " + name), Ok());
    if (Fault("line-number")) {
      Reply("Error:Line Number is not Last Line Number+1, Last Line: 0");
      Reply("Resend: 1");
      return Ok();
    }
    if (Fault("lone-ok")) return Ok();
    if (name.empty() || name.find('/') != std::string::npos || name == "." ||
        name == "..") {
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
    open_stamp_due_ = true;
    Reply("Writing to file: " + name);
    Ok();
  }

  void CloseFile() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }

  const Options& o_;
  int master_;
  PacedLink* link_;
  std::FILE* log_ = nullptr;
  std::FILE* stamps_ = nullptr;
  std::FILE* file_ = nullptr;  // the SD file being written, if any
  long lines_ = 0;
  long file_lines_ = 0;
  bool open_stamp_due_ = false;  // stamped once the open's reply is out
  long last_line_ = 0;      // number of the last numbered line accepted
  long last_damaged_ = -1;  // number of the line --corrupt-every damaged last
  std::string z_offset_ = o_.z_offset;
  std::string pending_;  // bytes after the last whole line
  std::string out_;      // replies not sent yet
};

int OpenPseudoTerminal(std::string* slave_path, int* slave) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) return -1;
  *slave_path = name;
  termios tio{};
  if (::tcgetattr(master, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(master, TCSANOW, &tio);
  }
  // Holding the slave open ourselves keeps the master readable while the
  // service closes and reopens the port between requests.
  *slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (*slave < 0) return -1;
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  return master;
}

using Clock = std::chrono::steady_clock;

// Counts the opens of the port from outside, through inotify on the slave:
// events queue up, so an open right after a close is never missed.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& slave_path) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, slave_path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }

  // Reads the queued events; true when one of them opened the port while
  // no one else held it.
  bool FirstOpenSeen() {
    alignas(inotify_event) char events[4096];
    bool first_open = false;
    for (;;) {
      ssize_t n = ::read(fd_, events, sizeof events);
      if (n <= 0) return first_open;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->mask & IN_OPEN) first_open = first_open || openers_++ == 0;
        if ((event->mask & IN_CLOSE) && openers_ > 0) --openers_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_ = -1;
  int openers_ = 0;
};

using Clock = std::chrono::steady_clock;

// Feeds what arrives on `master` to `printer` until a stop signal, or until
// the printer hangs up. With a `watch`, every open of the port after all
// openers had closed it makes the printer deaf for kBootTime, then it greets.
void RunPrinter(int master, OpenWatch* watch, Printer* printer, PacedLink* link,
                const sigset_t* wait_mask) {
  static char buffer[1 << 16];
  bool booting = false;
  Clock::time_point awake_at;
  while (!g_stop) {
    timespec limit{};
    timespec* timeout = nullptr;
    if (booting) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
          awake_at - Clock::now());
      if (left.count() < 0) left = std::chrono::nanoseconds::zero();
      limit.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      limit.tv_nsec = static_cast<long>(left.count() % 1000000000);
      timeout = &limit;
    }
    pollfd pfds[2] = {{master, POLLIN, 0}, {watch ? watch->fd() : -1, POLLIN, 0}};
    int r = ::ppoll(pfds, 2, timeout, wait_mask);
    if (r < 0) continue;  // EINTR: a stop signal, checked above
    // Opens first: an opener's bytes are queued after its open event.
    if ((pfds[1].revents & POLLIN) && watch->FirstOpenSeen()) {
      printer->Reboot();
      booting = true;
      awake_at = Clock::now() + kBootTime;
    }
    if (booting && Clock::now() >= awake_at) {
      booting = false;
      printer->Greet();
    }
    if ((pfds[0].revents & POLLIN) == 0) continue;
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      if (booting) {
        printer->Ignore(buffer, static_cast<std::size_t>(n));
      } else {
        auto deliver = [printer](std::string_view line) {
          return printer->Receive(line.data(), line.size());
        };
        if (!link->Receive({buffer, static_cast<std::size_t>(n)}, deliver)) return;
      }
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      // Nothing holds the slave (cannot happen while we keep it): wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    Usage(stdout);
    return 0;
  }
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    Usage(stderr);
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(options.sd_dir, ec);
  if (!std::filesystem::is_directory(options.sd_dir)) {
    std::fprintf(stderr, "printer-simulator: no SD folder %s\n", options.sd_dir.c_str());
    return 1;
  }

  // The stop signals are taken only inside ppoll, so none is lost.
  struct sigaction action{};
  action.sa_handler = OnStopSignal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals, wait_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
  sigdelset(&wait_mask, SIGTERM);
  sigdelset(&wait_mask, SIGINT);

  std::string slave_path;
  int slave = -1;
  int master = OpenPseudoTerminal(&slave_path, &slave);
  if (master < 0) {
    std::perror("printer-simulator: pseudo-terminal");
    return 1;
  }
  PacedLink link(options.baud, printer_link::RealLinkClock());
  Printer printer(options, master, &link);
  if (!printer.OpenLog()) {
    std::perror("printer-simulator: log file");
    return 1;
  }
  // Watching before the path is announced, so no open can come first.
  std::unique_ptr<OpenWatch> watch;
  if (options.reboot_on_open) {
    watch = std::make_unique<OpenWatch>(slave_path);
    if (watch->fd() < 0) {
      std::perror("printer-simulator: watching the port");
      return 1;
    }
  }
  std::string announce = slave_path + "\n";
  if (::write(1, announce.data(), announce.size()) < 0) return 1;

  RunPrinter(master, watch.get(), &printer, &link, &wait_mask);
  ::close(master);  // hangs up on whoever holds the port
  ::close(slave);
  printer.FlushLog();
  return 0;
}
