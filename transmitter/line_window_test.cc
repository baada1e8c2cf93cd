#include "transmitter/line_window.h"

#include <cstddef>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace printer_link {
namespace {

using Booking = LineWindow::Booking;

// Every line is this long, as a numbered line of a small part is.
constexpr std::size_t kLineBytes = 40;

// Applies one event of a row to `window`, checking what the row expects:
//   w<i>      line i written
//   ok=<b>    a plain "ok", booked as <b>
//   r<i>=<b>  a refusal asking for line i again, booked as <b>
//   q         the printer was quiet (Quiet())
//   a         an answer that cannot be placed (Answered())
//   room=<y|n> whether one more line may be written
// where <b> is T (taken), B (go back), A (already back), M (too many
// resends) or U (unreconciled).
void Apply(const std::string& event, LineWindow* window) {
  SCOPED_TRACE(event);
  const std::size_t eq = event.find('=');
  const std::string name = event.substr(0, eq);
  const char expected = eq == std::string::npos ? '\0' : event[eq + 1];
  auto letter = [](Booking b) {
    switch (b) {
      case Booking::kTaken: return 'T';
      case Booking::kGoBack: return 'B';
      case Booking::kAlreadyBack: return 'A';
      case Booking::kTooManyResends: return 'M';
      case Booking::kUnreconciled: return 'U';
    }
    return '?';
  };
  if (name == "room") {
    EXPECT_EQ(window->MayWrite(kLineBytes), expected == 'y');
  } else if (name[0] == 'w') {
    ASSERT_TRUE(window->MayWrite(kLineBytes)) << "the run would not write it";
    window->Written(std::stoll(name.substr(1)), kLineBytes);
  } else if (name == "ok") {
    EXPECT_EQ(letter(window->Ok()), expected);
  } else if (name[0] == 'r') {
    EXPECT_EQ(letter(window->Resend(std::stoll(name.substr(1)))), expected);
  } else if (name == "q") {
    window->Quiet();
  } else if (name == "a") {
    window->Answered();
  } else {
    FAIL() << "unknown event";
  }
}

TEST(LineWindowTest, BooksEveryAnswerByTheLineItBelongsTo) {
  const struct {
    const char* label;
    std::size_t capacity;
    const char* events;
    std::int64_t taken;
    std::size_t bytes;  // still in flight at the end
  } cases[] = {
      // Stop-and-wait before the firmware asks for numbers.
      {"one plain line at a time", 0, "w0 room=n ok=T room=y w1 ok=T", 2, 0},
      {"numbers asked for on the first line", 0, "w0 r0=B w0 ok=T", 1, 0},
      {"the window's bytes", 127, "w0 w1 w2 room=n ok=T room=y", 1, 2 * kLineBytes},

      // Real traces: stock firmware behind a 16 ms bridge refuses N148 (here
      // line 1) when it reads it, before N147 (line 0) leaves its queue.
      {"refusal before the ok of the line ahead", 127,
       "w0 w1 r1=B ok=T w1 ok=T", 2, 0},
      // Behind a 1 ms bridge: N298 (line 2) still queued when N299 (3) is
      // refused without its checksum; N300 (4) came after the receive
      // buffer was emptied and gets its own refusal for N299.
      {"a line behind the refused one refused too", 127,
       "w0 w1 w2 ok=T ok=T w3 w4 r3=B room=n ok=T r3=A room=y w3 w4 ok=T ok=T",
       5, 0},
      // Our own trace on the peer, 16 ms bridge: N34 to N36 (lines 0 to 2) in
      // flight, N36 damaged; N37 and N38 go out as the oks of N34 and N35
      // come, reach the board after it emptied its buffer, and are refused.
      {"lines written while the answers came", 127,
       "w0 w1 w2 ok=T w3 ok=T w4 r2=B r2=A r2=A w2 w3 w4 ok=T ok=T ok=T", 5, 0},
      // The firmware empties its receive buffer after a refusal: lines in it
      // get nothing, and only a quiet printer says so.
      {"lines dropped with the receive buffer", 127,
       "w0 w1 w2 r1=B ok=T room=n q room=y w1 w2 ok=T ok=T", 3, 0},
      {"the resent line damaged again", 127,
       "w0 w1 w2 r0=B r0=A r0=A w0 w1 r0=B r0=A w0 w1 w2 ok=T ok=T ok=T", 3, 0},
      // Our trace on the peer while it also printed: N3498 (line 0) damaged;
      // N3499 (1) waited unread for 1.4 s, so its refusal came after the
      // quiet wait and the resend, and both resent lines were taken.
      {"a late refusal of a line written before the go-back", 127,
       "w0 w1 r0=B room=n q w0 w1 r0=B room=n ok=T ok=T room=y", 2, 0},
      {"the same after a quiet wait, but the resent line damaged again", 127,
       "w0 w1 r0=B q w0 w1 r0=B room=n q w0 w1 ok=T ok=T", 2, 0},
      {"a refusal for the next line when all were taken", 127,
       "w0 w1 ok=T ok=T r2=B w2 ok=T", 3, 0},
      {"too many requests for one line, booked all the same", 0,
       "w0 r0=B w0 r0=B w0 r0=B w0 r0=B w0 r0=B w0 r0=B w0 r0=B w0 r0=B w0 r0=B "
       "w0 r0=B w0 r0=M room=y",
       0, 0},

      // Answers that fit no line leave the books as they were.
      {"an ok with nothing in flight", 127, "ok=U w0 ok=T ok=U", 1, 0},
      {"an ok while only refused lines are unanswered", 127, "w0 w1 r0=B ok=U", 0,
       kLineBytes},
      {"a request for a line already taken", 127, "w0 w1 ok=T r0=U", 1, kLineBytes},
      {"a request for a line never written", 127, "w0 r2=U", 0, kLineBytes},
      {"another line while going back", 127, "w0 w1 w2 r1=B r2=U r0=U", 0,
       2 * kLineBytes},
      {"an unplaced answer answers the oldest line", 127, "w0 w1 a", 0, kLineBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LineWindow window;
    window.set_capacity(c.capacity);
    std::istringstream events(c.events);
    for (std::string event; events >> event;) Apply(event, &window);
    EXPECT_EQ(window.taken(), c.taken);
    EXPECT_EQ(window.bytes(), c.bytes);
    EXPECT_EQ(window.empty(), c.bytes == 0);
  }
}

TEST(LineWindowTest, OnlyRefusedLinesLeftAreTheOnesAQuietPrinterDropped) {
  LineWindow window;
  window.set_capacity(127);
  for (std::int64_t i = 0; i < 3; ++i) window.Written(i, kLineBytes);
  EXPECT_FALSE(window.OnlyRefusedInFlight());
  EXPECT_EQ(window.Resend(1), Booking::kGoBack);
  EXPECT_EQ(window.resend_from(), 1);
  // Line 0 was taken and awaits its "ok"; line 2 awaits its refusal.
  EXPECT_FALSE(window.OnlyRefusedInFlight());
  window.Quiet();  // a quiet printer says nothing of the taken line
  EXPECT_EQ(window.bytes(), kLineBytes);
  EXPECT_EQ(window.Ok(), Booking::kTaken);
  EXPECT_TRUE(window.empty());
  EXPECT_FALSE(window.OnlyRefusedInFlight());

  for (std::int64_t i = 1; i < 4; ++i) window.Written(i, kLineBytes);
  EXPECT_EQ(window.Resend(1), Booking::kGoBack);
  EXPECT_TRUE(window.OnlyRefusedInFlight());
  window.Quiet();
  EXPECT_TRUE(window.empty());
  EXPECT_EQ(window.taken(), 1);
}

}  // namespace
}  // namespace printer_link
