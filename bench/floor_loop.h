// The floor of an upload: the simplest loop that can do its exchanges (write
// a line, block in `read` until its reply line) on a raw serial port. What
// any host, this service included, can reach at best on the same port by
// stop-and-wait, with plain lines or with the numbered, checksummed lines of
// stock firmware.
#ifndef PRINTER_LINK_BENCH_FLOOR_LOOP_H_
#define PRINTER_LINK_BENCH_FLOOR_LOOP_H_

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "transmitter/line_numbers.h"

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

  // The same as stock firmware wants it while saving: line k goes out as
  // "N<k> <line>*<checksum>" once the previous one has its "ok", and again
  // when the firmware asks for it ("Resend: k"). Returns the resends.
  long UploadNumbered(const std::string& text, const std::string& name) {
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      lines.push_back(std::string_view(text).substr(at, end - at));
      at = end + 1;
    }
    Exchange("M110 N0\n", "ok");
    Exchange("M21\n", "ok");
    Exchange("M28 " + name + "\n", "ok");
    long resends = 0;
    std::string numbered;
    for (size_t k = 1; k <= lines.size();) {
      BuildNumberedLine(static_cast<std::int64_t>(k), lines[k - 1], &numbered);
      Send(numbered);
      std::int64_t next = static_cast<std::int64_t>(k) + 1;
      for (std::string_view reply = NextLine(); !reply.starts_with("ok"); reply = NextLine()) {
        IsResendRequest(reply, &next);
      }
      if (next <= static_cast<std::int64_t>(k) && ++resends > 1000) Fail("endless resends");
      if (next < 1 || next > static_cast<std::int64_t>(k) + 1) Fail("resend of a line not sent");
      k = static_cast<size_t>(next);
    }
    Exchange("M29 " + name + "\n", "Done saving file.");
    return resends;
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
