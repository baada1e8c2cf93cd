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
//   w<i>       line i written
//   ok=<b>     an "ok", booked as <b>
//   c<n>=<b>   a refusal stating that n lines were stored, booked as <b>
//   q          a question written
//   a<n>=<b>   the answer to a question, stating n lines stored
//   d          an answer that cannot be placed (Dropped())
//   u          an answer whose count did not read whole (Unreadable())
//   room=<y|n> whether one more line may be written
//   ask=<y|n>  whether only a question can tell what was dropped
//   next=<n>   the line the run writes next
// where <b> is T (taken), S (stray), C (counted), M (too many resends) or
// U (unreconciled) or L (a late answer, stale).
void Apply(const std::string& event, LineWindow* window) {
  SCOPED_TRACE(event);
  const std::size_t eq = event.find('=');
  const std::string name = event.substr(0, eq);
  const char expected = eq == std::string::npos ? '\0' : event[eq + 1];
  auto letter = [](Booking b) {
    switch (b) {
      case Booking::kTaken: return 'T';
      case Booking::kStray: return 'S';
      case Booking::kCounted: return 'C';
      case Booking::kTooManyResends: return 'M';
      case Booking::kUnreconciled: return 'U';
      case Booking::kStale: return 'L';
    }
    return '?';
  };
  if (name == "next") {
    EXPECT_EQ(window->next(), std::stoll(event.substr(eq + 1)));
  } else if (name == "room") {
    EXPECT_EQ(window->MayWrite(kLineBytes), expected == 'y');
  } else if (name == "ask") {
    EXPECT_EQ(window->NeedsQuestion(), expected == 'y');
  } else if (name[0] == 'w') {
    ASSERT_TRUE(window->MayWrite(kLineBytes)) << "the run would not write it";
    window->Written(std::stoll(name.substr(1)), kLineBytes);
  } else if (name == "ok") {
    EXPECT_EQ(letter(window->Ok()), expected);
  } else if (name[0] == 'c') {
    EXPECT_EQ(letter(window->Refused(std::stoll(name.substr(1)))), expected);
  } else if (name == "q") {
    window->Asked();
  } else if (name[0] == 'a') {
    EXPECT_EQ(letter(window->Answered(std::stoll(name.substr(1)))), expected);
  } else if (name == "d") {
    window->Dropped();
  } else if (name == "u") {
    window->Unreadable();
  } else {
    FAIL() << "unknown event";
  }
}

TEST(LineWindowTest, TheFirmwaresCountDecidesWhatWasStored) {
  const struct {
    const char* label;
    std::size_t capacity;
    const char* events;
    std::int64_t taken;
    std::int64_t stored;
    std::size_t bytes;  // still in flight at the end
  } cases[] = {
      // Stop-and-wait before the firmware asks for numbers.
      {"one plain line at a time", 0, "w0 room=n ok=T room=y w1 ok=T", 2, 0, 0},
      {"the window's bytes", 127, "w0 w1 w2 room=n ok=T room=y", 1, 0, 2 * kLineBytes},
      {"the count of a question after the last line", 127,
       "w0 w1 ok=T ok=T q room=n a2=C room=y", 2, 2, 0},
      {"stored, their oks still to come", 127, "w0 w1 q a2=C ok=T", 2, 2, kLineBytes},
      // One line's "ok" damaged on the way: a second answer frees its room.
      {"an ok lost to noise holds no room", 40, "w0 ok=T w1 q a2=C room=n q a2=C room=y", 2, 2,
       0},

      // Real traces: stock firmware behind a 16 ms bridge refuses N148 (here
      // line 1) when it reads it, before N147 (line 0) leaves its queue.
      {"refusal before the ok of the line ahead", 127,
       "w0 w1 c1=C ask=n room=y ok=T w1 ok=T", 2, 1, 0},
      // Behind a 1 ms bridge: N298 (line 2) still queued when N299 (3) is
      // refused without its checksum; N300 (4) came after the receive
      // buffer was emptied and gets its own refusal.
      {"a line behind the refused one refused too", 127,
       "w0 w1 w2 ok=T ok=T w3 w4 c3=C ask=y q room=n ok=T c3=C a3=C room=y "
       "w3 w4 ok=T ok=T",
       5, 3, 0},
      // Our own trace on the peer, 16 ms bridge: N34 to N36 (lines 0 to 2) in
      // flight, N36 damaged; N37 and N38 go out as the oks of N34 and N35
      // come, reach the board after it emptied its buffer, and are refused.
      {"lines written while the answers came", 127,
       "w0 w1 w2 ok=T w3 ok=T w4 c2=C q c2=C c2=C a2=C w2 w3 w4 ok=T ok=T ok=T",
       5, 2, 0},
      // The firmware empties its receive buffer after a refusal: lines in it
      // get nothing, and the question's answer says so.
      {"lines dropped with the receive buffer", 127,
       "w0 w1 w2 c1=C ask=y q ok=T a1=C ask=n w1 w2 ok=T ok=T", 3, 1, 0},
      {"the resent line damaged again", 127,
       "w0 w1 w2 c0=C q c0=C c0=C a0=C w0 w1 c0=C q a0=C w0 w1 w2 ok=T ok=T ok=T",
       3, 0, 0},
      // A board that reads nothing for 1.4 s after a refusal: the question
      // goes twice, and the second answer comes when none is out.
      {"a stalled board answers both questions late", 127,
       "w0 w1 c0=C q q c0=C a0=C a0=L room=y w0 w1 ok=T ok=T", 2, 0, 0},
      // The late answer refused the resent lines once, which the board then
      // stored all the same: the next count went past what was refused.
      {"a late answer after the resend refuses nothing", 127,
       "w0 w1 c0=C q q a0=C w0 w1 a0=L ask=n room=y ok=T ok=T", 2, 0, 0},
      {"once the count moved, an answer stating the old one fits nothing", 127,
       "w0 w1 c0=C q q a0=C w0 w1 c1=C a0=U", 1, 1, kLineBytes},
      // Noise both ways: a question's answer damaged, the run asks again
      // with nothing in flight. The repeat of the count settles it at once.
      {"an answer repeating the count with nothing in flight settles the question", 127,
       "w0 c0=C q q a0=C q a0=C room=y w0 ok=T", 1, 0, 0},
      {"a damaged answer counts off a late one", 127,
       "w0 c0=C q q a0=C u w0 q a0=C room=y w0 ok=T", 1, 0, 0},
      {"late answers are as many as the questions besides the one answered", 127,
       "w0 c0=C q a0=C w0 c0=C q a0=C w0 ok=T", 1, 0, 0},
      {"too many refusals of one line, booked all the same", 0,
       "w0 c0=C w0 c0=C w0 c0=C w0 c0=C w0 c0=C w0 c0=C w0 c0=C w0 c0=C w0 c0=C "
       "w0 c0=C w0 c0=M room=y",
       0, 0, 0},
      {"refusals of lines written before the resend are no resends", 127,
       "w0 w1 w2 c0=C q c0=C c0=C a0=C w0 c0=C q a0=C w0 c0=C q a0=C w0 c0=C q a0=C "
       "w0 c0=C q a0=C w0 c0=C q a0=C w0 c0=C q a0=C w0 c0=C q a0=C w0 c0=C q a0=C "
       "w0 c0=C q a0=C w0 c0=M",
       0, 0, 0},

      // "ok"s nobody is owed move nothing the count has not allowed.
      {"an ok with nothing in flight", 127, "ok=S w0 ok=T ok=S", 1, 0, 0},
      {"an ok while only refused lines are unanswered", 127, "w0 w1 c0=C ok=S", 0, 0,
       kLineBytes},
      {"a doubled ok, then the line it took is refused", 127,
       "w0 w1 ok=T ok=T c1=C ask=n room=y w1 ok=T", 2, 1, 0},
      {"a thousand stray oks, then a refusal", 127,
       "w0 w1 ok=T ok=T ok=S ok=S ok=S c1=C w1 ok=T", 2, 1, 0},

      // Counts that fit nothing leave the books as they were.
      {"a count that goes back", 127, "w0 w1 c1=C w1 c0=U", 1, 1, 2 * kLineBytes},
      {"a count past the lines written", 127, "w0 c2=U", 0, 0, kLineBytes},
      {"an answer that goes back", 127, "w0 w1 q a1=C w1 q a0=U", 1, 1,
       2 * kLineBytes},
      {"an unplaced answer answers the oldest line", 127, "w0 w1 d", 0, 0,
       kLineBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LineWindow window;
    window.set_capacity(c.capacity);
    std::istringstream events(c.events);
    for (std::string event; events >> event;) Apply(event, &window);
    EXPECT_EQ(window.taken(), c.taken);
    EXPECT_EQ(window.stored(), c.stored);
    EXPECT_EQ(window.bytes(), c.bytes);
    EXPECT_EQ(window.empty(), c.bytes == 0);
  }
}

// The books, not the run, say which line goes out next: the one after the
// line written last, or after a count the first line not stored.
TEST(LineWindowTest, SaysWhichLineRunsNext) {
  const struct {
    const char* label;
    const char* events;
  } cases[] = {
      {"none written", "next=0"},
      {"each write", "w0 next=1 w1 next=2 ok=T next=2"},
      {"back to the count", "w0 w1 w2 c1=C next=1 q a1=C next=1 w1 next=2"},
      {"a question's answer", "w0 w1 q a2=C next=2"},
      {"a count that fits nothing", "w0 w1 c5=U next=2"},
      {"too many refusals, booked all the same",
       "w0 c0=C w0 c0=C w0 c0=C w0 c0=C w0 c0=C w0 c0=C w0 c0=C w0 c0=C w0 c0=C "
       "w0 c0=C w0 next=1 c0=M next=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LineWindow window;
    window.set_capacity(127);
    std::istringstream events(c.events);
    for (std::string event; events >> event;) Apply(event, &window);
  }
}

TEST(LineWindowTest, RestartForgetsEveryLine) {
  LineWindow window;
  window.set_capacity(127);
  ASSERT_TRUE(window.MayWrite(kLineBytes));
  window.Written(0, kLineBytes);
  EXPECT_EQ(window.Ok(), Booking::kTaken);  // a stray "ok" took a plain line
  ASSERT_TRUE(window.MayWrite(kLineBytes));
  window.Written(1, kLineBytes);
  window.Restart();
  EXPECT_TRUE(window.empty());
  EXPECT_EQ(window.next(), 0);
  EXPECT_EQ(window.taken(), 0);
  EXPECT_EQ(window.Refused(1), Booking::kUnreconciled) << "nothing written since";
}

}  // namespace
}  // namespace printer_link
