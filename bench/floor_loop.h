// The floor of an upload: the simplest loop that can do its exchanges (write
// a line, block in `read` until its reply line) on a raw serial port. What
// any host, this service included, can reach at best on the same port.
#ifndef PRINTER_LINK_BENCH_FLOOR_LOOP_H_
#define PRINTER_LINK_BENCH_FLOOR_LOOP_H_

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace printer_link {

class FloorLoop {
 public:
  explicit FloorLoop(const std::string& port) {
    fd_ = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) Fail("cannot open " + port);
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, B115200);
    ::tcsetattr(fd_, TCSANOW, &tio);
  }
  ~FloorLoop() { ::close(fd_); }
  FloorLoop(const FloorLoop&) = delete;
  FloorLoop& operator=(const FloorLoop&) = delete;

  // Writes `text` (whole lines) into SD file `name`, one line per "ok".
  void Upload(const std::string& text, const std::string& name) {
    Exchange("M21\n", "ok");
    Exchange("M28 " + name + "\n", "ok");
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at) + 1;
      Send(std::string_view(text).substr(at, end - at));
      if (NextLine().find("ok") == std::string_view::npos) Fail("no ok");
      at = end;
    }
    Exchange("M29 " + name + "\n", "Done saving file.");
  }

 private:
  [[noreturn]] static void Fail(const std::string& what) {
    std::fprintf(stderr, "floor: %s\n", what.c_str());
    std::exit(2);
  }

  void Send(std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n <= 0) Fail("write failed");
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

  void Exchange(const std::string& line, std::string_view until) {
    Send(line);
    while (NextLine().substr(0, until.size()) != until) {
    }
  }

  std::string_view NextLine() {
    buffer_.erase(0, taken_);
    taken_ = 0;
    for (;;) {
      size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        taken_ = lf + 1;
        return std::string_view(buffer_).substr(0, taken_);
      }
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) Fail("read failed");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  std::string buffer_;
  size_t taken_ = 0;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_BENCH_FLOOR_LOOP_H_
