// G-code preparation: reads the file in large pieces, cuts it into lines at
// line feeds and appends each line's cleaned form to CleanedGCodeLines. A
// file is cleaned whole or not at all: a cancel or a refusal (a line over the
// limit, a read error, no memory) empties the list. Line feeds and ";" are
// found 64 bytes at a time, with SSE2 where the compiler offers it; the same
// rules, written line by line, are the reference of gcode_cleaner_test.cc.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__) || defined(_M_X64) || \
    (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define PRINTER_LINK_HAVE_SSE2 1
#endif
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

#include "platform/regular_file.h"
#include "transmitter/serial_file_transmitter.h"
#include "transmitter/unicode_space.h"

namespace printer_link {

namespace {

// A line of the file, without its line feed, may hold this many bytes. Longer
// lines refuse the whole file rather than upload a part of it.
constexpr std::size_t kMaxLineBytes = 65535;
static_assert(kMaxLineBytes <= LineStore::kMaxLineBytes);

// Large reads keep the pass close to the speed of the disk cache; the buffer
// also holds the unfinished line carried over from the previous read, and
// a block of slack so that scanning may look past the data's end.
constexpr std::size_t kReadBytes = std::size_t{1} << 20;
constexpr std::size_t kBlockBytes = 64;
constexpr std::size_t kBufferBytes = kReadBytes + kMaxLineBytes;

enum class ReadEnd { kEndOfFile, kCanceled, kRefused };

// Bit i of *feeds is set where block[i] is a line feed, of *semicolons where
// it is a ";", for the 64 bytes at `block`.
inline void FindSeparators(const char* block, std::uint64_t* feeds,
                           std::uint64_t* semicolons) {
#ifdef PRINTER_LINK_HAVE_SSE2
  const __m128i feed = _mm_set1_epi8('\n');
  const __m128i semicolon = _mm_set1_epi8(';');
  std::uint64_t f = 0, s = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(block) + i);
    f |= static_cast<std::uint64_t>(static_cast<unsigned>(
             _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed))))
         << (16 * i);
    s |= static_cast<std::uint64_t>(static_cast<unsigned>(
             _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, semicolon))))
         << (16 * i);
  }
  *feeds = f;
  *semicolons = s;
#else
  std::uint64_t f = 0, s = 0;
  for (int i = 0; i < 64; ++i) {
    f |= static_cast<std::uint64_t>(block[i] == '\n') << i;
    s |= static_cast<std::uint64_t>(block[i] == ';') << i;
  }
  *feeds = f;
  *semicolons = s;
#endif
}

inline int LowestBit(std::uint64_t mask) {
#if defined(_MSC_VER) && !defined(__clang__)
  unsigned long index;
  _BitScanForward64(&index, mask);
  return static_cast<int>(index);
#else
  return __builtin_ctzll(mask);
#endif
}

// Appends the cleaned form of a line that holds a ";": the text before the
// first ";", trimmed, unless nothing is left.
void KeepCommentedLine(const char* line, std::size_t length, LineStore& out) {
  const char* semicolon = static_cast<const char*>(std::memchr(line, ';', length));
  std::string_view code = TrimUnicodeSpace(
      std::string_view(line, static_cast<std::size_t>(semicolon - line)));
  if (!code.empty()) out.Append(code);
}

// Appends the cleaned form of the line at `line` (line feed removed, at most
// kMaxLineBytes): its ending carriage return dropped, then as it stands, or
// up to its comment and trimmed when `commented` says it holds a ";".
inline void KeepLine(const char* line, std::size_t length, bool commented,
                     LineStore& out) {
  if (length > 0 && line[length - 1] == '\r') --length;
  if (commented) {
    KeepCommentedLine(line, length, out);
  } else if (length > 0) {
    out.Append(std::string_view(line, length));
  }
}

// Cleans the whole lines in [*begin, end) and moves *begin past the last
// line feed. Line feeds and semicolons are found 64 bytes at a time, so a
// line without a comment costs no search of its own.
ReadEnd CleanWholeLines(const char** begin, const char* end,
                        const std::atomic<bool>& canceled, LineStore& out) {
  const char* line = *begin;
  bool semicolon_in_line = false;
  for (const char* block = line; block < end; block += kBlockBytes) {
    std::uint64_t feeds, semicolons;
    FindSeparators(block, &feeds, &semicolons);
    const std::size_t valid = static_cast<std::size_t>(end - block);
    if (valid < kBlockBytes) {
      const std::uint64_t keep = (std::uint64_t{1} << valid) - 1;
      feeds &= keep;
      semicolons &= keep;
    }
    while (feeds != 0) {
      const int bit = LowestBit(feeds);
      const std::uint64_t upto_feed = (std::uint64_t{2} << bit) - 1;  // bits 0..bit
      const bool commented = semicolon_in_line || (semicolons & upto_feed) != 0;
      semicolons &= ~upto_feed;
      feeds &= feeds - 1;
      semicolon_in_line = false;

      const char* feed = block + bit;
      std::size_t length = static_cast<std::size_t>(feed - line);
      if (canceled.load(std::memory_order_relaxed)) return ReadEnd::kCanceled;
      if (length > kMaxLineBytes) return ReadEnd::kRefused;
      KeepLine(line, length, commented, out);
      line = feed + 1;
    }
    semicolon_in_line = semicolon_in_line || semicolons != 0;
  }
  *begin = line;
  return ReadEnd::kEndOfFile;
}

// Cleans `file` into `out` in one pass of large reads. The cancel flag is
// looked at once before each line.
ReadEnd CleanLines(std::FILE* file, std::uint64_t size,
                   const std::atomic<bool>& canceled, LineStore& out) {
  std::unique_ptr<char[]> buffer =
      std::make_unique_for_overwrite<char[]>(kBufferBytes + kBlockBytes);
  char* const base = buffer.get();
  std::size_t carried = 0;  // bytes of an unfinished line at base
  for (;;) {
    // Never past the size at the open: a file that grows while it is read
    // would otherwise be read for ever.
    const std::size_t room = kBufferBytes - carried;
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(room, size));
    const std::size_t got = std::fread(base + carried, 1, wanted, file);
    size -= got;
    const char* next = base;
    const char* const end = base + carried + got;
    const ReadEnd result = CleanWholeLines(&next, end, canceled, out);
    if (result != ReadEnd::kEndOfFile) return result;
    carried = static_cast<std::size_t>(end - next);
    if (carried > kMaxLineBytes) {
      // Already too long before its line feed (or the end) has been seen.
      if (canceled.load(std::memory_order_relaxed)) return ReadEnd::kCanceled;
      return ReadEnd::kRefused;
    }
    if (got < room) {
      // Short of the room only at the size reached, the file's end or an error.
      if (std::ferror(file)) return ReadEnd::kRefused;
      if (carried > 0) {
        if (canceled.load(std::memory_order_relaxed)) return ReadEnd::kCanceled;
        KeepLine(next, carried, std::memchr(next, ';', carried) != nullptr, out);
      }
      return ReadEnd::kEndOfFile;
    }
    std::memmove(base, next, carried);
  }
}

}  // namespace

bool SerialFileTransmitter::CleanGCodeFile() {
  // Only a regular file that fits in memory is read; anything else (a FIFO
  // that would block for ever, a device, a huge file) is refused at once.
  std::uint64_t size = 0;
  std::FILE* file = OpenRegularFile(
      GCodeFilePath, LargestReadableFile(PhysicalMemoryBytes()), &size);
  if (file == nullptr) {
    SendErrorMessage("PE2");
    return false;
  }
  // Reads are already large; a stdio buffer would only add a copy.
  std::setvbuf(file, nullptr, _IONBF, 0);
  ReadEnd result;
  try {
    result = CleanLines(file, size, IsCanceled, CleanedGCodeLines);
  } catch (const std::bad_alloc&) {
    // A file too large for the PC's memory is refused like an unreadable one.
    result = ReadEnd::kRefused;
  }
  std::fclose(file);

  switch (result) {
    case ReadEnd::kEndOfFile:
      GCodeNumberOfLines = static_cast<std::int64_t>(CleanedGCodeLines.size());
      return true;
    case ReadEnd::kCanceled:
      // Every end of an upload gets a status line, a cancel this early too.
      IsCanceled.store(false);
      CleanedGCodeLines.Clear();
      SendProgramMessage("PM4");
      return false;
    case ReadEnd::kRefused:
      // An over-long line, a read error or no memory: no partial upload.
      CleanedGCodeLines.Clear();
      SendErrorMessage("PE2");
      return false;
  }
  return false;
}

}  // namespace printer_link
