// The serial link over Win32 COM ports, opened for overlapped I/O so that a
// read can wait with a limit and notice a device that went away.
#include "platform/serial_port.h"

#include <windows.h>

#include <algorithm>

#include "platform/com_port_name.h"
#include "platform/wide_string_win32.h"

namespace printer_link {

namespace {

using Clock = std::chrono::steady_clock;

// A read without a silence limit still looks at the device this often, so
// that an unplugged adapter is noticed even if its pending read never fails.
constexpr DWORD kDeviceCheckMillis = 500;

class Win32SerialPort : public SerialPort {
 public:
  Win32SerialPort(HANDLE handle, HANDLE event)
      : handle_(handle), event_(event) {}
  ~Win32SerialPort() override {
    Close();
    CloseHandle(event_);
  }

  bool Write(std::string_view bytes) override {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      if (handle_ == INVALID_HANDLE_VALUE) return false;
      const DWORD chunk =
          static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
      DWORD written = 0;
      OVERLAPPED ov = NewOverlapped();
      if (!WriteFile(handle_, p, chunk, nullptr, &ov) &&
          GetLastError() != ERROR_IO_PENDING) {
        return false;
      }
      if (!GetOverlappedResult(handle_, &ov, &written, TRUE)) return false;
      p += written;
      left -= written;
    }
    return true;
  }

  // What is queued when the write begins came before the command: that
  // much, the oldest bytes of the queue, is dropped, however late after the
  // write the drop comes (Wine's COM ports take up to a millisecond).
  bool WriteDiscardingEarlierInput(std::string_view bytes) override {
    DWORD earlier = Queued();
    if (!Write(bytes)) return false;
    char scratch[4096];
    while (earlier > 0) {
      const std::ptrdiff_t got =
          ReadQueued(scratch, std::min<std::size_t>(earlier, sizeof scratch));
      if (got <= 0) break;
      earlier -= static_cast<DWORD>(got);
    }
    return true;
  }

  // Waits for one byte (the COM timeouts are all zero: a read completes
  // when its count has arrived), then takes whatever else is already queued,
  // which completes at once.
  std::ptrdiff_t Read(char* buffer, std::size_t size,
                      std::chrono::milliseconds silence) override {
    if (handle_ == INVALID_HANDLE_VALUE || size == 0) return -1;
    const bool limited = silence > std::chrono::milliseconds::zero();
    const Clock::time_point deadline = Clock::now() + silence;
    DWORD got = 0;
    OVERLAPPED ov = NewOverlapped();
    if (!ReadFile(handle_, buffer, 1, nullptr, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) return -1;
      for (;;) {
        DWORD wait = kDeviceCheckMillis;
        if (limited) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - Clock::now());
          wait = static_cast<DWORD>(
              std::clamp<long long>(left.count(), 0, kDeviceCheckMillis));
        }
        if (WaitForSingleObject(event_, wait) == WAIT_OBJECT_0) break;
        DWORD errors = 0;
        const bool present = ClearCommError(handle_, &errors, nullptr);
        if (!present || (limited && Clock::now() >= deadline)) {
          CancelIoEx(handle_, &ov);
          // The byte may have come in just before the cancel took.
          if (GetOverlappedResult(handle_, &ov, &got, TRUE) && got == 1) break;
          return present ? 0 : -1;
        }
      }
    }
    if (!GetOverlappedResult(handle_, &ov, &got, TRUE) || got != 1) return -1;
    return 1 + ReadQueued(buffer + 1, size - 1);
  }

  void DiscardInput() override {
    if (handle_ != INVALID_HANDLE_VALUE) PurgeComm(handle_, PURGE_RXCLEAR);
  }

  void SetDtr(bool on) override {
    // Some drivers (and Wine) refuse this; the open already raised DTR.
    if (handle_ != INVALID_HANDLE_VALUE) {
      EscapeCommFunction(handle_, on ? SETDTR : CLRDTR);
    }
  }

  void Close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  OVERLAPPED NewOverlapped() {
    OVERLAPPED ov{};
    ov.hEvent = event_;
    return ov;
  }

  // How many received bytes wait in the driver; 0 when it cannot say.
  DWORD Queued() {
    COMSTAT status{};
    DWORD errors = 0;
    return ClearCommError(handle_, &errors, &status) ? status.cbInQue : 0;
  }

  // Reads up to `size` bytes of what the driver has already received.
  std::ptrdiff_t ReadQueued(char* buffer, std::size_t size) {
    const DWORD queued = size == 0 ? 0 : Queued();
    if (queued == 0) return 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, queued));
    DWORD got = 0;
    OVERLAPPED ov = NewOverlapped();
    if (!ReadFile(handle_, buffer, want, nullptr, &ov) &&
        GetLastError() != ERROR_IO_PENDING) {
      return 0;
    }
    if (!GetOverlappedResult(handle_, &ov, &got, TRUE)) return 0;
    return static_cast<std::ptrdiff_t>(got);
  }

  HANDLE handle_;
  HANDLE event_;  // signals the end of each overlapped operation
};

bool Configure(HANDLE handle) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle, &dcb)) return false;
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  if (!SetCommState(handle, &dcb)) return false;
  // All zero: reads wait until their count has arrived, writes until taken.
  // The silence limit is timed by Read itself.
  COMMTIMEOUTS timeouts{};
  return SetCommTimeouts(handle, &timeouts) != 0;
}

// Fills *error (when there is one), closes `handle` (when open) and returns
// null: the one way out of OpenSerialPort() that did not open.
std::unique_ptr<SerialPort> Refuse(PortOpenError* error, PortOpenError::Kind kind,
                                   DWORD os_error, HANDLE handle = INVALID_HANDLE_VALUE) {
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  if (error != nullptr) *error = {kind, static_cast<int>(os_error)};
  return nullptr;
}

}  // namespace

std::unique_ptr<SerialPort> OpenSerialPort(const std::string& name, PortOpenError* error) {
  using E = PortOpenError;
  std::string device;
  std::wstring wide;
  if (!ComDevicePath(name, &device) || !Utf8ToWide(device, &wide)) {
    return Refuse(error, name.empty() ? E::kNoSuchPort : E::kNotATerminal, 0);
  }
  // Share mode 0: a second open, here or in another program, fails.
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // A COM port held by another handle answers "access denied".
    if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) {
      return Refuse(error, E::kBusy, err);
    }
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return Refuse(error, E::kNoSuchPort, err);
    }
    return Refuse(error, E::kOsError, err);
  }
  if (GetFileType(handle) != FILE_TYPE_CHAR) return Refuse(error, E::kNotATerminal, 0, handle);
  if (!Configure(handle)) return Refuse(error, E::kOsError, GetLastError(), handle);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return Refuse(error, E::kOsError, GetLastError(), handle);
  if (error != nullptr) *error = {};
  return std::make_unique<Win32SerialPort>(handle, event);
}

}  // namespace printer_link
