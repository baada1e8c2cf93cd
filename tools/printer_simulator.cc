// printer-simulator: a pretend printer on a pseudo-terminal, for tests,
// benchmarks and trying the service without hardware.
//
// It prints the slave path of its pseudo-terminal on stdout, then plays the
// board (tools/printer_board.h) behind a link (tools/paced_link.h) until a
// stop signal: the link is a model in time, and this loop is its clock,
// handing it what the host writes and the host what the link has delivered,
// each at its time. Options: see PrintSimulatorUsage().
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tools/paced_link.h"
#include "tools/printer_board.h"
#include "tools/simulator_options.h"

namespace {

using printer_link::kNever;
using printer_link::PacedLink;
using printer_link::PrinterBoard;
using printer_link::SimulatorOptions;

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

// How long a board that reboots when its port opens stays deaf.
constexpr std::int64_t kBootNs = 1'000'000'000;
// What stock firmware says while no host holds its port waits there for the
// next opener, as a USB bridge keeps it, up to this much; the rest is lost.
constexpr std::size_t kHeldBytes = 4096;
// Wake-ups from a sleep come this much late at worst on a busy machine; the
// rest of a wait is spun, since a byte at 115200 baud takes 86.8 us.
constexpr std::int64_t kSpinNs = 300'000;

std::int64_t NowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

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

  // True while someone other than the simulator holds the port.
  bool held() const { return openers_ > 0; }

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

// Writes to whoever holds the slave. When no one reads for a second, the
// rest is dropped, as a cable with no listener would.
void WriteToHost(int master, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(master, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd pfd{master, POLLOUT, 0};
      if (::poll(&pfd, 1, 1000) > 0 && (pfd.revents & POLLOUT)) continue;
    }
    return;
  }
}

// Waits until `due_ns` or until one of `pfds` is readable, whichever comes
// first: a sleep until shortly before, then a spin that keeps looking at the
// descriptors, so that bytes the host writes meanwhile are seen at once.
void WaitFor(pollfd* pfds, nfds_t count, std::int64_t due_ns, const sigset_t* wait_mask) {
  const std::int64_t now_ns = NowNs();
  if (due_ns != kNever && due_ns - now_ns <= kSpinNs) {
    while (NowNs() < due_ns) {
      if (::poll(pfds, count, 0) != 0) return;
    }
    for (nfds_t i = 0; i < count; ++i) pfds[i].revents = 0;
    return;
  }
  timespec limit{};
  timespec* timeout = nullptr;
  if (due_ns != kNever) {
    const std::int64_t left = due_ns - kSpinNs - now_ns;
    limit.tv_sec = static_cast<time_t>(left / 1'000'000'000);
    limit.tv_nsec = static_cast<long>(left % 1'000'000'000);
    timeout = &limit;
  }
  if (::ppoll(pfds, count, timeout, wait_mask) < 0) {
    for (nfds_t i = 0; i < count; ++i) pfds[i].revents = 0;  // a stop signal
  }
}

// Runs the board on the pseudo-terminal until a stop signal, or until the
// board hangs up. With a `watch`, a board that reboots on open does so on
// every open after all openers had closed the port. While no one holds it,
// the first kHeldBytes of what stock firmware sends still go into the
// pseudo-terminal, which keeps them for the next opener, as the firmware
// peer's does; other firmware's auto-reports are lost.
void RunPrinter(const SimulatorOptions& options, int master, OpenWatch* watch,
                PrinterBoard* board, PacedLink* link, const sigset_t* wait_mask) {
  static char buffer[1 << 16];
  std::string delivered;
  std::size_t held = 0;  // bytes sent since the last opener closed the port
  bool booting = false;
  std::int64_t awake_at = 0;
  board->Start(NowNs());
  while (!g_stop) {
    std::int64_t now = NowNs();
    if (booting && now >= awake_at) {
      booting = false;
      board->Greet(now);
    }
    const bool host_present = watch == nullptr || watch->held();
    const bool keeps = options.require_line_numbers;
    if (!booting && !board->RunUntil(now, host_present || keeps)) return;
    // Log first, then answer: once a reply arrives its line is in the log.
    board->FlushLog();
    delivered.clear();
    link->TakeDelivered(now, &delivered);
    std::string_view out = delivered;
    if (!host_present && keeps) {
      out = out.substr(0, kHeldBytes - std::min(held, kHeldBytes));
      held += out.size();
    }
    if (!out.empty()) WriteToHost(master, out);

    const std::int64_t due =
        std::min(link->NextDeliveryNs(), booting ? awake_at : board->NextEventNs());
    pollfd pfds[2] = {{master, POLLIN, 0}, {watch ? watch->fd() : -1, POLLIN, 0}};
    WaitFor(pfds, 2, due, wait_mask);
    // Opens first: an opener's bytes are queued after its open event.
    if ((pfds[1].revents & POLLIN) && watch->FirstOpenSeen()) {
      held = 0;
      if (options.reboot_on_open) {
        board->Reboot(NowNs());
        booting = true;
        awake_at = NowNs() + kBootNs;
      }
    }
    if ((pfds[0].revents & POLLIN) == 0) continue;
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      std::string_view bytes(buffer, static_cast<std::size_t>(n));
      if (booting) {
        board->Ignore(bytes);
      } else {
        link->HostWrote(bytes, NowNs());
      }
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      // Nothing holds the slave (cannot happen while we keep it): wait.
      ::usleep(5000);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    printer_link::PrintSimulatorUsage(stdout);
    return 0;
  }
  SimulatorOptions options;
  if (!printer_link::ParseSimulatorOptions(argc, argv, &options)) {
    printer_link::PrintSimulatorUsage(stderr);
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
  // The default 50 us timer slack would make every timed wake-up later still.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  std::string slave_path;
  int slave = -1;
  int master = OpenPseudoTerminal(&slave_path, &slave);
  if (master < 0) {
    std::perror("printer-simulator: pseudo-terminal");
    return 1;
  }
  printer_link::LinkConfig config;
  config.baud = options.baud;
  config.bridge_latency_ns = static_cast<std::int64_t>(options.usb_latency_ms) * 1'000'000;
  config.rx_slots = static_cast<std::size_t>(options.rx_buffer);
  PacedLink link(config);
  PrinterBoard board(options, &link);
  if (!board.OpenFiles()) {
    std::perror("printer-simulator: log, stamps or counts file");
    return 1;
  }
  // Watching before the path is announced, so no open can come first.
  std::unique_ptr<OpenWatch> watch;
  if (options.reboot_on_open || options.auto_report_ms > 0 || options.require_line_numbers) {
    watch = std::make_unique<OpenWatch>(slave_path);
    if (watch->fd() < 0) {
      std::perror("printer-simulator: watching the port");
      return 1;
    }
  }
  std::string announce = slave_path + "\n";
  if (::write(1, announce.data(), announce.size()) < 0) return 1;

  RunPrinter(options, master, watch.get(), &board, &link, &wait_mask);
  ::close(master);  // hangs up on whoever holds the port
  ::close(slave);
  board.FlushLog();
  board.WriteCounts();
  return 0;
}
