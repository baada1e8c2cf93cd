// Reads newline-terminated reply lines from a serial port through a
// 4096-byte buffer.
#ifndef PRINTER_LINK_PLATFORM_LINE_READER_H_
#define PRINTER_LINK_PLATFORM_LINE_READER_H_

#include <atomic>
#include <chrono>
#include <string>

#include "platform/serial_port.h"

namespace printer_link {

class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  // No firmware line comes near this; a wrong device, a bootloader or line
  // noise can send bytes without a line feed at USB speed for ever.
  static constexpr std::size_t kMaxLineSize = 64 * 1024;
  static constexpr std::chrono::steady_clock::time_point kNoDeadline =
      std::chrono::steady_clock::time_point::max();

  // `port` is not owned and must outlive the reader.
  explicit LineReader(SerialPort* port);

  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Stores in *line every byte up to and including the next line feed; a line
  // longer than the buffer is still returned whole. Returns false when the
  // port fails or `silence` passes without a byte arriving; the bytes of the
  // unfinished line are then dropped. A line over kMaxLineSize bytes (line
  // feed included) fails the same way, leaving *line empty without its
  // memory, and the reader drops what it has buffered. Bytes already
  // buffered are served first, even after the port has been closed or its
  // input discarded. The read also fails once `deadline` has passed without a
  // whole line, however steadily bytes arrive: a printer that trickles one
  // byte just inside every silence limit must not hold a wait for ever.
  bool ReadLine(std::string* line,
                std::chrono::milliseconds silence = kNoSilenceLimit,
                std::chrono::steady_clock::time_point deadline = kNoDeadline);

  // How ReadLineUnless() ended.
  enum class End { kLine, kFailed, kCanceled };

  // While no line is whole, how often ReadLineUnless() looks at its flag.
  static constexpr std::chrono::milliseconds kCancelLook{500};

  // ReadLine(), which also ends, with kCanceled and *line empty, once
  // `cancel` is found set: it is looked at each time kCancelLook has passed
  // without a whole line, so a printer that says nothing holds a cancel off
  // for no longer than that, and one that answers at once is never cut
  // short. The bytes of an unfinished line stay for the next read. The
  // silence limit counts from the last byte, across the looks.
  End ReadLineUnless(const std::atomic<bool>& cancel, std::string* line,
                     std::chrono::milliseconds silence = kNoSilenceLimit,
                     std::chrono::steady_clock::time_point deadline = kNoDeadline);

  // How WaitForInput() ended.
  enum class Input {
    kReady,   // a byte is buffered; it stays for the next read
    kQuiet,   // `quiet` passed without one
    kFailed,  // the port failed, went away or is closed
  };

  // Waits up to `quiet` for a byte, unless one is buffered already; what
  // arrives stays for the next ReadLine, so no line is cut.
  Input WaitForInput(std::chrono::milliseconds quiet);

  // True when a whole line is buffered: the next ReadLine() returns it
  // without touching the port.
  bool LineBuffered() const;

 private:
  // What TakeBuffered() did.
  enum class Taken {
    kWholeLine,  // the line feed came: the line is whole
    kAll,        // every buffered byte went into the line, which goes on
    kOverlong,   // the line grew past kMaxLineSize: dropped, buffer emptied
  };

  // Moves buffered bytes into *line, up to and including a line feed.
  Taken TakeBuffered(std::string* line);

  // Both reads: `cancel` null is ReadLine().
  End Read(std::string* line, std::chrono::milliseconds silence,
           std::chrono::steady_clock::time_point deadline,
           const std::atomic<bool>* cancel);

  SerialPort* port_;
  char buffer_[kBufferSize];
  std::size_t start_ = 0;  // first unread byte in buffer_
  std::size_t end_ = 0;    // one past the last buffered byte
  std::string unfinished_;  // a canceled read's line so far
};

}  // namespace printer_link

#endif  // PRINTER_LINK_PLATFORM_LINE_READER_H_
