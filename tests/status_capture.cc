/*
 * Gives each status stream its own pipe: writers fill it through fds handed out as plain numbers,
 * and reads empty it into a growing string, so the capture must outlive those writers.
 */
#include "tests/status_capture.h"

#include <fcntl.h>
#include <unistd.h>

namespace printer_link {

StatusCapture::StatusCapture() {
  (void)!pipe2(out_, O_CLOEXEC);
  (void)!pipe2(err_, O_CLOEXEC);
  fcntl(out_[0], F_SETFL, O_NONBLOCK);
  fcntl(err_[0], F_SETFL, O_NONBLOCK);
}

StatusCapture::~StatusCapture() {
  for (int fd : {out_[0], out_[1], err_[0], err_[1]}) close(fd);
}

TransmitterOptions StatusCapture::Options() const {
  TransmitterOptions options;
  options.status_out_fd = out_[1];
  options.status_err_fd = err_[1];
  return options;
}

void StatusCapture::Drain(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // The write end is still open here, so an empty pipe ends the loop through EAGAIN, which needs
    // the non-blocking read end.
    if (n <= 0) return;
    into->append(buf, static_cast<size_t>(n));
  }
}

std::string StatusCapture::Out() {
  Drain(out_[0], &out_text_);
  return out_text_;
}

std::string StatusCapture::Err() {
  Drain(err_[0], &err_text_);
  return err_text_;
}

}  // namespace printer_link
