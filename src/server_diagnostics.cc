/*
 * Turns a fault into one line on standard error. Write first asks Admit whether the kind's
 * one-second limit lets a line out, then formats it into a stack buffer and hands it over in a
 * single call. The lock covers only the counters and is released before formatting and output, so
 * a slow stream does not hold up other threads in Admit.
 */
#include "src/server_diagnostics.h"

#include <charconv>
#include <exception>

#include "platform/stream_write.h"
#include "src/time_text.h"

namespace printer_link {

namespace {

// Kept free at the end of a line for the cut mark, the note of held-back
// lines and the line feed.
constexpr std::size_t kTailRoom = 64;

// Appends to a fixed buffer, refusing what does not fit.
class LineBuilder {
 public:
  LineBuilder(char* data, std::size_t capacity)
      : data_(data), capacity_(capacity) {}

  void Put(char c) {
    if (size_ < capacity_) {
      data_[size_++] = c;
    } else {
      full_ = true;
    }
  }
  void Put(std::string_view text) {
    for (char c : text) Put(c);
  }
  // Room for the tail, past the body's limit.
  void Widen(std::size_t capacity) { capacity_ = capacity; }

  std::size_t size() const { return size_; }
  bool full() const { return full_; }

 private:
  char* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  bool full_ = false;
};

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool IsUtf8Continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// Control characters are replaced byte by byte, which leaves UTF-8 intact because its multi-byte
// characters use only bytes from 0x80 up.
void PutPiece(std::string_view piece, LineBuilder& line) {
  const bool cut = piece.size() > kPieceLimit;
  if (cut) {
    // Steps back until the first byte left out starts a character. With a three-byte character at
    // offsets 199 to 201, piece[200] is a continuation byte and piece[199] is not, so 199 bytes
    // are kept.
    std::size_t end = kPieceLimit;
    while (end > 0 && IsUtf8Continuation(piece[end])) --end;
    piece = piece.substr(0, end);
  }
  for (char c : piece) line.Put(IsControl(c) ? '?' : c);
  if (cut) line.Put(kCutMark);
}

}  // namespace

std::size_t FormatDiagnostic(std::string_view stamp,
                             std::initializer_list<std::string_view> pieces,
                             std::uint64_t dropped,
                             char (&line)[kLineLimit]) noexcept {
  LineBuilder out(line, kLineLimit - kTailRoom);
  PutPiece(stamp, out);
  for (std::string_view piece : pieces) PutPiece(piece, out);
  // The body stops at 960 bytes, so the tail fits: the mark takes 5, the longest note 48 (a 64-bit
  // count has up to 20 digits) and the line feed 1, 54 of the 64 kept free. Widening does not
  // clear full(), so the check below still sees an overflow of the body.
  out.Widen(kLineLimit);
  if (out.full()) out.Put(kCutMark);
  if (dropped > 0) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, dropped);
    out.Put(" (");
    out.Put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    out.Put(" more like it not written)");
  }
  out.Put('\n');
  return out.size();
}

void Diagnostics::Write(Fault kind,
                        std::initializer_list<std::string_view> pieces) noexcept {
  std::uint64_t dropped = 0;
  if (!Admit(kind, Clock::now(), &dropped)) return;
  const DiagnosticStamp stamp = DiagnosticPrefix(std::time(nullptr));
  char line[kLineLimit];
  const std::size_t size = FormatDiagnostic(stamp.view(), pieces, dropped, line);
  WriteToStream(2, std::string_view(line, size));
}

// With calls at 0, 0.4, 0.9 and 1.0 seconds, the first and last are admitted, and the last gets
// `*dropped` = 2. A refused call does not move `last`, so a constant fault still gets its line
// each second. `*dropped` is left untouched on false.
bool Diagnostics::Admit(Fault kind, Clock::time_point now,
                        std::uint64_t* dropped) noexcept {
  const int index = static_cast<int>(kind);
  if (index < 0 || index >= kFaultKinds) return false;  // Fault::kKinds
  std::lock_guard<std::mutex> lock(mu_);
  PerKind& k = kinds_[index];
  // `written` is needed because `last` starts at the clock's epoch, which may be less than a
  // second before the first fault.
  if (k.written && now - k.last < std::chrono::seconds(1)) {
    ++k.dropped;
    return false;
  }
  k.written = true;
  k.last = now;
  *dropped = k.dropped;
  k.dropped = 0;
  return true;
}

std::string_view ExceptionText() noexcept {
  try {
    // Rethrowing recovers the type of the current exception without a parameter. With none being
    // handled, `throw;` ends the program through std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown exception";
  }
}

}  // namespace printer_link
