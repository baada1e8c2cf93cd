#include <cstdio>
#include <cstring>
#include <memory>

#include "transmitter/serial_file_transmitter.h"
#include "transmitter/unicode_space.h"

namespace printer_link {

namespace {

// A line of the file, without its line feed, may hold this many bytes. Longer
// lines refuse the whole file rather than upload a part of it.
constexpr std::size_t kMaxLineBytes = 65535;

// Large reads keep the pass close to the speed of the disk cache; the buffer
// also holds the unfinished line carried over from the previous read.
constexpr std::size_t kReadBytes = std::size_t{1} << 20;
constexpr std::size_t kBufferBytes = kReadBytes + kMaxLineBytes;

enum class ReadEnd { kEndOfFile, kCanceled, kRefused };

// Appends the cleaned form of one line (ending removed) to `out`: unchanged
// when it holds no ";", else the text before the first ";" trimmed.
inline void KeepLine(const char* line, std::size_t length, LineStore& out) {
  if (length == 0) return;
  const void* semicolon = std::memchr(line, ';', length);
  if (semicolon == nullptr) {
    out.Append(std::string_view(line, length));
    return;
  }
  std::string_view code = TrimUnicodeSpace(std::string_view(
      line, static_cast<std::size_t>(static_cast<const char*>(semicolon) - line)));
  if (!code.empty()) out.Append(code);
}

// Cleans `file` into `out` in one pass of large reads. The cancel flag is
// looked at once before each line.
ReadEnd CleanLines(std::FILE* file, const std::atomic<bool>& canceled,
                   LineStore& out) {
  std::unique_ptr<char[]> buffer =
      std::make_unique_for_overwrite<char[]>(kBufferBytes);
  char* const base = buffer.get();
  std::size_t carried = 0;  // bytes of an unfinished line at base
  for (;;) {
    const std::size_t wanted = kBufferBytes - carried;
    const std::size_t got = std::fread(base + carried, 1, wanted, file);
    const char* next = base;
    const char* const end = base + carried + got;
    while (const void* found = std::memchr(next, '\n', end - next)) {
      const char* feed = static_cast<const char*>(found);
      std::size_t length = static_cast<std::size_t>(feed - next);
      if (canceled.load(std::memory_order_relaxed)) return ReadEnd::kCanceled;
      if (length > kMaxLineBytes) return ReadEnd::kRefused;
      if (length > 0 && next[length - 1] == '\r') --length;
      KeepLine(next, length, out);
      next = feed + 1;
    }
    carried = static_cast<std::size_t>(end - next);
    if (carried > kMaxLineBytes) {
      // Already too long before its line feed (or the end) has been seen.
      if (canceled.load(std::memory_order_relaxed)) return ReadEnd::kCanceled;
      return ReadEnd::kRefused;
    }
    if (got < wanted) {
      // fread only falls short at the end of the file or on an error.
      if (std::ferror(file)) return ReadEnd::kRefused;
      if (carried > 0) {
        if (canceled.load(std::memory_order_relaxed)) return ReadEnd::kCanceled;
        std::size_t length = carried;
        if (next[length - 1] == '\r') --length;
        KeepLine(next, length, out);
      }
      return ReadEnd::kEndOfFile;
    }
    std::memmove(base, next, carried);
  }
}

}  // namespace

bool SerialFileTransmitter::CleanGCodeFile() {
  std::FILE* file = std::fopen(GCodeFilePath.c_str(), "rb");
  if (file == nullptr) {
    SendErrorMessage("PE2");
    return false;
  }
  // Reads are already large; a stdio buffer would only add a copy.
  std::setvbuf(file, nullptr, _IONBF, 0);
  const ReadEnd result = CleanLines(file, IsCanceled, CleanedGCodeLines);
  std::fclose(file);

  switch (result) {
    case ReadEnd::kEndOfFile:
      GCodeNumberOfLines = static_cast<std::int64_t>(CleanedGCodeLines.size());
      return true;
    case ReadEnd::kCanceled:
      IsCanceled.store(false);
      CleanedGCodeLines.Clear();
      return false;
    case ReadEnd::kRefused:
      // An over-long line or a read error: no partial upload.
      CleanedGCodeLines.Clear();
      SendErrorMessage("PE2");
      return false;
  }
  return false;
}

}  // namespace printer_link
