#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#if defined(__SSE2__) || defined(_M_X64) || \
    (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define PRINTER_LINK_HAVE_SSE2 1
#endif
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

#include "transmitter/serial_file_transmitter.h"
#include "transmitter/unicode_space.h"

namespace printer_link {

namespace {

// A line of the file, without its line feed, may hold this many bytes. Longer
// lines refuse the whole file rather than upload a part of it.
constexpr std::size_t kMaxLineBytes = 65535;

// Large reads keep the pass close to the speed of the disk cache; the buffer
// also holds the unfinished line carried over from the previous read, and
// a block of slack so that scanning may look past the data's end.
constexpr std::size_t kReadBytes = std::size_t{1} << 20;
constexpr std::size_t kBlockBytes = 64;
constexpr std::size_t kBufferBytes = kReadBytes + kMaxLineBytes;

// Files from this size on are cleaned in two parts on two threads.
constexpr std::uint64_t kSplitMinBytes = std::uint64_t{4} << 20;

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

// Which lines of a file a pass cleans, for a file cleaned in two parts: the
// first part ends with the first line feed at or after byte `split`, the
// second part begins right after it.
struct Part {
  enum Kind { kWhole, kFirst, kSecond } kind = kWhole;
  std::uint64_t split = 0;
};

// Cleans `part` of `file` (read from its start, or from `split` for the
// second part) into `out` in one pass of large reads. The cancel flag is
// looked at once before each line.
ReadEnd CleanLines(std::FILE* file, Part part, const std::atomic<bool>& canceled,
                   LineStore& out) {
  std::unique_ptr<char[]> buffer =
      std::make_unique_for_overwrite<char[]>(kBufferBytes + kBlockBytes);
  char* const base = buffer.get();
  std::size_t carried = 0;  // bytes of an unfinished line at base
  std::uint64_t offset = part.kind == Part::kSecond ? part.split : 0;  // of base
  bool skip_line = part.kind == Part::kSecond;
  for (;;) {
    const std::size_t wanted = kBufferBytes - carried;
    const std::size_t got = std::fread(base + carried, 1, wanted, file);
    const char* next = base;
    const char* end = base + carried + got;
    if (skip_line) {
      // The first part cleans the line under way at the split.
      skip_line = false;
      const char* feed = static_cast<const char*>(std::memchr(base, '\n', got));
      if (feed == nullptr) {
        // No line begins in this part, or the first part meets an over-long
        // line or the same failure.
        return got < wanted && !std::ferror(file) ? ReadEnd::kEndOfFile
                                                  : ReadEnd::kRefused;
      }
      next = feed + 1;
    }
    bool last_block = false;
    const std::uint64_t end_offset = offset + static_cast<std::uint64_t>(end - base);
    if (part.kind == Part::kFirst && part.split < end_offset) {
      const char* from = base + (part.split > offset ? part.split - offset : 0);
      const char* feed = static_cast<const char*>(
          std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
      if (feed != nullptr) {
        end = feed + 1;
        last_block = true;
      }
    }
    const ReadEnd result = CleanWholeLines(&next, end, canceled, out);
    if (result != ReadEnd::kEndOfFile || last_block) return result;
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
        KeepLine(next, carried, std::memchr(next, ';', carried) != nullptr, out);
      }
      return ReadEnd::kEndOfFile;
    }
    offset += static_cast<std::uint64_t>(next - base);
    std::memmove(base, next, carried);
  }
}

// CleanLines, where running out of memory refuses the file.
ReadEnd CleanLinesOrRefuse(std::FILE* file, Part part,
                           const std::atomic<bool>& canceled, LineStore& out) {
  try {
    return CleanLines(file, part, canceled, out);
  } catch (const std::bad_alloc&) {
    return ReadEnd::kRefused;
  }
}

// Opens `path` once more and cleans the second part of it.
ReadEnd CleanSecondPart(const std::string& path, std::uint64_t split,
                        const std::atomic<bool>& canceled, LineStore& out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return ReadEnd::kRefused;
  std::setvbuf(file, nullptr, _IONBF, 0);
  ReadEnd result = ReadEnd::kRefused;
  if (std::fseek(file, static_cast<long>(split), SEEK_SET) == 0) {
    result = CleanLinesOrRefuse(file, Part{Part::kSecond, split}, canceled, out);
  }
  std::fclose(file);
  return result;
}

// The size of `file`, left at its start, or 0 where it cannot be told (a
// pipe) or is too large for fseek.
std::uint64_t SeekableSize(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long size = std::ftell(file);
  if (std::fseek(file, 0, SEEK_SET) != 0) return 0;  // cannot happen after the above
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

// Cleans `file` (at `path`) into `out`. A large file is cleaned in two halves
// at once, the second on another thread into a store of its own whose lines
// then move over without a copy of their text: on two cores that takes
// little more than half the time.
ReadEnd CleanFile(std::FILE* file, const std::string& path,
                  const std::atomic<bool>& canceled, LineStore& out) {
  const std::uint64_t size = SeekableSize(file);
  if (size < kSplitMinBytes) {
    return CleanLinesOrRefuse(file, Part{}, canceled, out);
  }
  const std::uint64_t split = size / 2;
  LineStore second_lines;
  ReadEnd second = ReadEnd::kRefused;
  std::thread helper;
  try {
    helper = std::thread([&] {
      second = CleanSecondPart(path, split, canceled, second_lines);
    });
  } catch (const std::system_error&) {
    return CleanLinesOrRefuse(file, Part{}, canceled, out);
  }
  const ReadEnd first =
      CleanLinesOrRefuse(file, Part{Part::kFirst, split}, canceled, out);
  helper.join();
  // What the first part met comes first in the file.
  if (first != ReadEnd::kEndOfFile) return first;
  if (second != ReadEnd::kEndOfFile) return second;
  try {
    out.MoveLinesFrom(second_lines);
  } catch (const std::bad_alloc&) {
    return ReadEnd::kRefused;
  }
  return ReadEnd::kEndOfFile;
}

}  // namespace

bool SerialFileTransmitter::CleanGCodeFile() {
  // A path with a NUL byte names no file; fopen would open its first part.
  std::FILE* file = GCodeFilePath.find('\0') == std::string::npos
                        ? std::fopen(GCodeFilePath.c_str(), "rb")
                        : nullptr;
  if (file == nullptr) {
    SendErrorMessage("PE2");
    return false;
  }
  // Reads are already large; a stdio buffer would only add a copy.
  std::setvbuf(file, nullptr, _IONBF, 0);
  // A file too large for the PC's memory is refused like an unreadable one.
  const ReadEnd result = CleanFile(file, GCodeFilePath, IsCanceled, CleanedGCodeLines);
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
      // An over-long line, a read error or no memory: no partial upload.
      CleanedGCodeLines.Clear();
      SendErrorMessage("PE2");
      return false;
  }
  return false;
}

}  // namespace printer_link
