// The HTTP server's diagnostics. Standard error is also the host's status
// channel, which turns every line into a message for its user, so a
// diagnostic is for a fault of the server only, and each is one short line
// written with one write: every piece it quotes is cut to a short prefix, and
// a fault that repeats writes one line a second at most. Nothing here
// allocates, so that running out of memory can be reported too.
#ifndef PRINTER_LINK_SRC_SERVER_DIAGNOSTICS_H_
#define PRINTER_LINK_SRC_SERVER_DIAGNOSTICS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <string_view>

namespace printer_link {

// The kinds of server fault; each kind has its own rate limit.
enum class Fault {
  kAccept,      // accepting failed for a reason of the server's own
  kNoThread,    // a new connection got no thread
  kConnection,  // serving a connection failed (out of memory, say)
  kHandler,     // a handler threw
  kServing,     // the accepting loop itself failed
  kKinds,       // not a fault: how many kinds come before it; stays last
};
inline constexpr int kFaultKinds = static_cast<int>(Fault::kKinds);

// Each piece of a line keeps at most this many bytes; a longer one is cut
// there and marked with kCutMark.
inline constexpr std::size_t kPieceLimit = 200;
inline constexpr std::string_view kCutMark = "[cut]";
// No line is longer than this, line feed included.
inline constexpr std::size_t kLineLimit = 1024;

// Writes into `line` the diagnostic made of `stamp` and `pieces` in order,
// then, when `dropped` > 0, how many lines of its kind were held back before
// it, then a line feed; returns its length. Pieces over kPieceLimit are cut
// (never inside a UTF-8 character) and marked; control characters become
// '?', so the result is always a single line.
std::size_t FormatDiagnostic(std::string_view stamp,
                             std::initializer_list<std::string_view> pieces,
                             std::uint64_t dropped,
                             char (&line)[kLineLimit]) noexcept;

// What the exception being handled says; call it only inside a catch block,
// whose exception keeps the text alive.
std::string_view ExceptionText() noexcept;

// Writes diagnostics to standard error, one line a second at most for each
// kind of fault. Safe to use from any thread.
class Diagnostics {
 public:
  using Clock = std::chrono::steady_clock;

  // One line of `kind` made of `pieces`, unless a line of that kind went out
  // less than a second ago; then it is only counted, and the next line of
  // that kind says how many were held back.
  void Write(Fault kind, std::initializer_list<std::string_view> pieces) noexcept;

  // The rate limit alone: true when a line of `kind` may go out at `now`,
  // with `*dropped` set to how many were held back since the last one.
  bool Admit(Fault kind, Clock::time_point now, std::uint64_t* dropped) noexcept;

 private:
  struct PerKind {
    bool written = false;
    Clock::time_point last;
    std::uint64_t dropped = 0;
  };
  std::mutex mu_;  // guards kinds_
  PerKind kinds_[kFaultKinds];
};

}  // namespace printer_link

#endif  // PRINTER_LINK_SRC_SERVER_DIAGNOSTICS_H_
