#include "tests/pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace printer_link {

namespace {
using Clock = std::chrono::steady_clock;
}

PtyPeer::PtyPeer() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    std::perror("PtyPeer: cannot create a pseudo-terminal");
    std::abort();
  }
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) {
    std::perror("PtyPeer: ptsname");
    std::abort();
  }
  path_ = name;
  // Terminal settings on the master apply to the slave; raw mode keeps the
  // line discipline from echoing or translating what either side sends, and
  // the slave never has to be opened here.
  termios tio{};
  if (::tcgetattr(master_, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(master_, TCSANOW, &tio);
  }
}

PtyPeer::~PtyPeer() { Unplug(); }

std::optional<std::string> PtyPeer::ReadLine(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    std::size_t feed = pending_.find('\n');
    if (feed != std::string::npos) {
      std::string line = pending_.substr(0, feed + 1);
      pending_.erase(0, feed + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (master_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd pfd{master_, POLLIN, 0};
    int r = ::poll(&pfd, 1,
                   static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (r > 0 && (pfd.revents & POLLIN)) {
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) {
        pending_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
    }
    // While no one holds the slave open the master reports a hang-up and
    // reads fail with EIO: nothing has arrived yet, so wait a little.
    if (r > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void PtyPeer::Write(std::string_view bytes) {
  while (!bytes.empty() && master_ >= 0) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

void PtyPeer::Unplug() {
  if (master_ >= 0) {
    ::close(master_);
    master_ = -1;
  }
}

}  // namespace printer_link
