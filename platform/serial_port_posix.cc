// The serial link over POSIX termios. Only tty character devices under /dev
// are opened, and on Linux only serial lines and pseudo-terminal slaves, so a
// name supplied over HTTP can never point us at a disk, a regular file or a
// console when we run as root.
#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#ifdef __linux__
#include <linux/serial.h>
#include <sys/sysmacros.h>
#endif

namespace printer_link {

namespace {

using Clock = std::chrono::steady_clock;

class PosixSerialPort : public SerialPort {
 public:
  explicit PosixSerialPort(int fd) : fd_(fd) {}
  ~PosixSerialPort() override { Close(); }

  bool Write(std::string_view bytes) override {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      if (fd_ < 0) return false;
      ssize_t n = ::write(fd_, p, left);
      if (n > 0) {
        p += n;
        left -= static_cast<std::size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        // A write that takes nothing would be retried for ever.
        return false;
      }
    }
    return true;
  }

  bool WriteDiscardingEarlierInput(std::string_view bytes) override {
    int earlier = 0;
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &earlier) != 0) earlier = 0;
    if (!Write(bytes)) return false;
    DropQueued(earlier);
    return true;
  }

  // The terminal itself times the silence (VMIN 0, VTIME in tenths of a
  // second), so a reply costs one blocking read() and no poll(): the upload
  // sends one line per reply, and the extra call per line showed.
  std::ptrdiff_t Read(char* buffer, std::size_t size,
                      std::chrono::milliseconds silence) override {
    if (fd_ < 0 || size == 0) return -1;
    const bool limited = silence > std::chrono::milliseconds::zero();
    const Clock::time_point deadline = Clock::now() + silence;
    for (;;) {
      int tenths = 0;  // 0: wait for a byte without limit
      if (limited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - Clock::now());
        if (left.count() <= 0) return 0;  // silence limit passed
        if (left.count() < 100) {
          // VTIME counts whole tenths: a shorter wait, such as a quiet start
          // of a few tens of milliseconds, goes through poll() instead.
          pollfd pfd{fd_, POLLIN, 0};
          const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
          if (ready < 0) {
            if (errno == EINTR) continue;
            return -1;
          }
          if (ready == 0) return 0;  // silence limit passed
          tenths = 1;  // a byte or a hang-up waits: read() answers at once
        } else {
          tenths = static_cast<int>(std::min<long long>(left.count() / 100, 255));
        }
      }
      if (!SetReadTimeout(tenths)) return -1;
      ssize_t n = ::read(fd_, buffer, size);
      if (n > 0) return n;
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;  // EIO, ENXIO: the device went away
      }
      // 0 bytes: a slice of silence ended, or the device hung up (a hung-up
      // terminal answers at once, and poll() tells the two apart).
      if (!limited) return -1;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 0) < 0 ||
          (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        return -1;
      }
    }
  }

  void DiscardInput() override {
    if (fd_ >= 0) ::tcflush(fd_, TCIFLUSH);
  }

  void SetDtr(bool on) override {
    if (fd_ < 0) return;
    int bits = TIOCM_DTR;
    ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits);
  }

  void Close() override {
    if (fd_ < 0) return;
    // Clear the exclusive flag so that a later open by a non-root program
    // is not refused; it may outlive our fd on some tty drivers.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  // Reads and drops `count` bytes known to be queued, so no read waits.
  void DropQueued(int count) {
    char scratch[4096];
    while (count > 0) {
      const ssize_t n = ::read(fd_, scratch, std::min<std::size_t>(count, sizeof scratch));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      count -= static_cast<int>(n);
    }
  }

  // Makes read() wait `tenths` of a second for the first byte (0: without
  // limit). Changes the terminal only when the value differs.
  bool SetReadTimeout(int tenths) {
    if (tenths == read_timeout_tenths_) return true;
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) return false;
    tio.c_cc[VMIN] = tenths == 0 ? 1 : 0;
    tio.c_cc[VTIME] = static_cast<cc_t>(tenths);
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) return false;
    read_timeout_tenths_ = tenths;
    return true;
  }

  int fd_;
  int read_timeout_tenths_ = 0;  // the open leaves VMIN 1, VTIME 0
};

bool IsUnderDev(const char* path) {
  return std::string_view(path).starts_with("/dev/");
}

#ifdef __linux__
// "/dev/pts/<digits>": a pseudo-terminal slave, where the simulator and
// virtual serial links live.
bool IsPtySlavePath(std::string_view path) {
  constexpr std::string_view kPts = "/dev/pts/";
  if (!path.starts_with(kPts) || path.size() == kPts.size()) return false;
  return path.substr(kPts.size()).find_first_not_of("0123456789") ==
         std::string_view::npos;
}

// Consoles, virtual terminals, /dev/tty and /dev/ptmx: ttys that are not a
// serial line, which a caller must never make us reconfigure and write to.
bool IsConsoleDevice(dev_t rdev) {
  const unsigned major_number = major(rdev);
  return major_number == 5 || (major_number == 4 && minor(rdev) < 64);
}

// True for a tty with a serial line behind it: the driver answers
// TIOCGSERIAL, or sysfs shows a device behind the tty.
bool IsSerialLine(int fd, const std::string& path) {
  serial_struct info{};
  if (::ioctl(fd, TIOCGSERIAL, &info) == 0) return true;
  const std::string name = path.substr(path.rfind('/') + 1);
  struct stat st{};
  return ::stat(("/sys/class/tty/" + name + "/device").c_str(), &st) == 0;
}
#endif

#ifdef __linux__
// Asks the driver to pass received bytes on at once. USB-serial drivers such
// as FTDI's then use a 1 ms latency timer instead of 16 ms, which every reply
// of the printer would otherwise wait for. Drivers without the setting
// (pseudo-terminals among them) refuse, and the port works as it is.
void RequestLowLatency(int fd) {
  serial_struct info{};
  if (::ioctl(fd, TIOCGSERIAL, &info) != 0) return;
  info.flags |= ASYNC_LOW_LATENCY;
  ::ioctl(fd, TIOCSSERIAL, &info);
}
#endif

bool ConfigureRaw115200(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return false;
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0)
    return false;
  return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

// Fills *error (when there is one), closes `fd` (when open) and returns
// null: the one way out of OpenSerialPort() that did not open.
std::unique_ptr<SerialPort> Refuse(PortOpenError* error, PortOpenError::Kind kind,
                                   int os_error, int fd = -1) {
  if (fd >= 0) ::close(fd);
  if (error != nullptr) *error = {kind, os_error};
  return nullptr;
}

// The kind of failure behind `err` from finding or opening the path.
PortOpenError::Kind KindOfPathError(int err) {
  return err == ENOENT || err == ENOTDIR ? PortOpenError::kNoSuchPort
                                         : PortOpenError::kOsError;
}

}  // namespace

std::unique_ptr<SerialPort> OpenSerialPort(const std::string& name, PortOpenError* error) {
  using E = PortOpenError;
  if (name.empty()) return Refuse(error, E::kNoSuchPort, 0);
  char* resolved = ::realpath(name.c_str(), nullptr);
  if (resolved == nullptr) return Refuse(error, KindOfPathError(errno), errno);
  std::string path(resolved);
  std::free(resolved);
  if (!IsUnderDev(path.c_str())) return Refuse(error, E::kNotATerminal, 0);

  // Check the kind before opening: opening some devices (tapes, for one)
  // already has effects.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Refuse(error, KindOfPathError(errno), errno);
  if (!S_ISCHR(st.st_mode)) return Refuse(error, E::kNotATerminal, 0);
#ifdef __linux__
  if (IsConsoleDevice(st.st_rdev)) return Refuse(error, E::kNotASerialLine, 0);
#endif

  // Non-blocking only for the open itself: a modem line must not hold it.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // EBUSY: another program holds it with TIOCEXCL.
    const int err = errno;
    return Refuse(error, err == EBUSY ? E::kBusy : KindOfPathError(err), err);
  }
  termios probe{};
  if (::fstat(fd, &st) != 0) return Refuse(error, E::kOsError, errno, fd);
  if (!S_ISCHR(st.st_mode)) return Refuse(error, E::kNotATerminal, 0, fd);
  if (::tcgetattr(fd, &probe) != 0) {
    const int err = errno;
    return Refuse(error, err == ENOTTY ? E::kNotATerminal : E::kOsError, err, fd);
  }
#ifdef __linux__
  if (IsConsoleDevice(st.st_rdev) ||
      (!IsPtySlavePath(path) && !IsSerialLine(fd, path))) {
    return Refuse(error, E::kNotASerialLine, 0, fd);
  }
#endif
  // TIOCEXCL keeps other non-root programs out; root ignores it, so the
  // advisory lock is what refuses a second open in this process and in
  // other programs that lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    return Refuse(error, err == EWOULDBLOCK ? E::kBusy : E::kOsError, err, fd);
  }
  ::ioctl(fd, TIOCEXCL);
  if (!ConfigureRaw115200(fd)) {
    const int err = errno;
    ::ioctl(fd, TIOCNXCL);
    return Refuse(error, E::kOsError, err, fd);
  }
#ifdef __linux__
  RequestLowLatency(fd);
#endif
  // A pseudo-terminal answers ENOTTY here; that is fine.
  int bits = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(fd, TIOCMBIS, &bits);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (error != nullptr) *error = {};
  return std::make_unique<PosixSerialPort>(fd);
}

}  // namespace printer_link
