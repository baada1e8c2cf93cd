// The serial link to a printer: an exclusive, raw 8N1 port at 115200 baud.
// One implementation per OS (serial_port_posix.cc, serial_port_win32.cc).
#ifndef PRINTER_LINK_PLATFORM_SERIAL_PORT_H_
#define PRINTER_LINK_PLATFORM_SERIAL_PORT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace printer_link {

// No limit on how long a read may wait for the printer.
inline constexpr std::chrono::milliseconds kNoSilenceLimit{0};

// An open serial port. Not thread-safe: one owner uses it at a time.
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Writes every byte, waiting as long as the OS needs to take them.
  // Returns false when the port failed or is closed.
  virtual bool Write(std::string_view bytes) = 0;

  // As Write, then drops what had been received and not yet read when the
  // write began: input older than the command, never its answer, however
  // soon that comes. Bytes that a reader has already taken from the port
  // are not among them.
  virtual bool WriteDiscardingEarlierInput(std::string_view bytes) = 0;

  // Waits for at least one byte and reads up to `size` bytes into `buffer`.
  // Returns the count (> 0); 0 when `silence` (unless kNoSilenceLimit)
  // passed without a byte; -1 when the device failed or went away or the
  // port is closed.
  virtual std::ptrdiff_t Read(char* buffer, std::size_t size,
                              std::chrono::milliseconds silence) = 0;

  // Drops all that the OS has received and nobody has read yet.
  virtual void DiscardInput() = 0;

  // Raises or lowers the DTR modem line.
  virtual void SetDtr(bool on) = 0;

  // Releases the port; later calls fail at once. Safe to call twice.
  virtual void Close() = 0;
};

// Why OpenSerialPort() did not open a port.
struct PortOpenError {
  enum Kind {
    kNone = 0,
    // The name is empty or names nothing.
    kNoSuchPort,
    // It names something that is not a terminal device: a file, a folder, a
    // pipe, /dev/null; on Windows any name but COM<n>.
    kNotATerminal,
    // A terminal that is not a serial line: a console, a virtual terminal,
    // /dev/tty, the pseudo-terminal multiplexer (Linux).
    kNotASerialLine,
    // Someone else holds the port for exclusive use.
    kBusy,
    // The OS refused the open or the line settings: see os_error.
    kOsError,
  };
  Kind kind = kNone;
  // errno (GetLastError() on Windows) of the call that failed; 0 when one of
  // our own checks refused the name.
  int os_error = 0;

  // Such as "busy (os error 11)", for messages and test output.
  std::string ToString() const;
};

// Opens the serial device `name` for exclusive use at 115200 8N1, raw, with
// DTR and RTS on and no flow control; on Linux also asks the driver for low
// latency. Only real serial devices are opened (a tty character device under
// /dev on POSIX, on Linux only a serial line or a /dev/pts/N pseudo-terminal
// slave; COM<n> on Windows), so a caller-supplied name can never make us
// write into a disk, a regular file or a console.
// Returns the port, or null with the reason in *error when `error` is given.
std::unique_ptr<SerialPort> OpenSerialPort(const std::string& name,
                                           PortOpenError* error = nullptr);

}  // namespace printer_link

#endif  // PRINTER_LINK_PLATFORM_SERIAL_PORT_H_
