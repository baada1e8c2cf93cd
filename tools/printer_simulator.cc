// printer-simulator: a pretend printer on a pseudo-terminal, for tests,
// benchmarks and trying the service without hardware.
//
// It prints the slave path of its pseudo-terminal on stdout and then answers
// G-code lines the way common open printer firmware does, writing uploaded
// files into a folder that stands for its SD card. Faults are switched on
// with options; see Usage().
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
  int delay_ms = 0;
  int report_delay_ms = 50;
  std::set<std::string> faults;
  long fault_line = 1;
  bool echo = false;
  long silent_after = -1;
  long unplug_after = -1;
  std::string z_offset = "-1.25";
  long baud = 0;  // 0: no pacing
  std::string stamps_path;
};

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

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](const char** out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    long n = 0;
    if (arg == "--echo") {
      o->echo = true;
    } else if (!value(&v)) {
      return false;
    } else if (arg == "--sd-dir") {
      o->sd_dir = v;
    } else if (arg == "--log") {
      o->log_path = v;
    } else if (arg == "--stamps") {
      o->stamps_path = v;
    } else if (arg == "--z-offset") {
      o->z_offset = v;
    } else if (arg == "--fault") {
      bool known = false;
      for (const char* f : kFaults) known = known || std::string_view(f) == v;
      if (!known) return false;
      o->faults.insert(v);
    } else if (!ParseLong(v, &n)) {
      return false;
    } else if (arg == "--delay-ms") {
      o->delay_ms = static_cast<int>(n);
    } else if (arg == "--report-delay-ms") {
      o->report_delay_ms = static_cast<int>(n);
    } else if (arg == "--silent-after") {
      o->silent_after = n;
    } else if (arg == "--unplug-after") {
      o->unplug_after = n;
    } else if (arg == "--fault-line") {
      o->fault_line = n;
    } else if (arg == "--baud") {
      o->baud = n;
    } else {
      return false;
    }
  }
  return true;
}

// A line without its "N<number> " prefix and "*<checksum>" suffix, as the
// firmware stores it. Lines without the envelope come back unchanged.
std::string_view WithoutEnvelope(std::string_view line) {
  if (line.size() > 1 && line[0] == 'N' && std::isdigit(static_cast<unsigned char>(line[1]))) {
    std::size_t i = 1;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    if (i < line.size() && line[i] == ' ') line.remove_prefix(i + 1);
  }
  std::size_t star = line.rfind('*');
  if (star != std::string_view::npos && star + 1 < line.size()) {
    std::size_t i = star + 1;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    if (i == line.size() && i > star + 1) {
      line = line.substr(0, star);
      while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    }
  }
  return line;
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

 private:
  bool Fault(const char* name) const { return o_.faults.count(name) != 0; }

  void Reply(std::string_view text) {
    if (o_.echo) out_ += "echo:busy: processing\n";
    out_.append(text);
    out_.push_back('\n');
    if (o_.delay_ms > 0) SendReplies(o_.delay_ms);
  }

  void Ok() { Reply(Fault("crlf-ok") ? "ok\r" : "ok"); }

  void SendReplies(int delay_ms = 0) {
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
    std::string_view line = WithoutEnvelope(raw);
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
        return;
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
  std::string announce = slave_path + "\n";
  if (::write(1, announce.data(), announce.size()) < 0) return 1;

  static char buffer[1 << 16];
  while (!g_stop) {
    pollfd pfd{master, POLLIN, 0};
    int r = ::ppoll(&pfd, 1, nullptr, &wait_mask);
    if (r < 0) continue;  // EINTR: a stop signal, checked above
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      auto deliver = [&printer](std::string_view line) {
        return printer.Receive(line.data(), line.size());
      };
      if (!link.Receive({buffer, static_cast<std::size_t>(n)}, deliver)) break;
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      // Nothing holds the slave (cannot happen while we keep it): wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ::close(master);  // hangs up on whoever holds the port
  ::close(slave);
  printer.FlushLog();
  return 0;
}
