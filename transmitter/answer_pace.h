// How long the printer takes to answer, as the link shows it: the longest
// silence that ended in an answer, over the last answers. It decides when
// an upload asks for the firmware's count, never what was stored.
//
// A question costs the firmware a refusal, which empties its receive
// buffer, and some boards then read nothing for a while (busy with their
// card or heaters). Asked again inside that time, every question lands in
// the next refusal's buffer or stalls the board once more: the run must
// wait out what the board shows, and on a fast link no longer than that.
#ifndef PRINTER_LINK_TRANSMITTER_ANSWER_PACE_H_
#define PRINTER_LINK_TRANSMITTER_ANSWER_PACE_H_

#include <array>
#include <chrono>
#include <cstddef>

namespace printer_link {

class AnswerPace {
 public:
  using Clock = std::chrono::steady_clock;

  // Before any answer was timed, and the bounds of AskAfter().
  static constexpr std::chrono::milliseconds kFirstAskAfter{300};
  static constexpr std::chrono::milliseconds kLeastAskAfter{100};
  static constexpr std::chrono::milliseconds kMostAskAfter{5000};
  // A board silent this long after a refusal is one that stalls after them.
  static constexpr std::chrono::milliseconds kDeafAfterRefusal{150};
  // The least wait behind a refusal while no silence after one was timed:
  // a board deaf after them would be asked into its stall.
  static constexpr std::chrono::milliseconds kFirstAskAfterRefusal{1000};

  // Something that is owed an answer went out at `now`.
  void Wrote(Clock::time_point now);

  // An answer came at `now` (a refusal when `refusal`); `still_owed` when
  // something written is still owed one. An `ambiguous` answer, one that
  // may answer a question asked again in the silence, times nothing.
  void Heard(Clock::time_point now, bool refusal, bool still_owed, bool ambiguous);

  // Without a deciding answer for this long, the run asks: twice the
  // longest silence recent answers ended, within the bounds above, and
  // behind the first refusal no sooner than kFirstAskAfterRefusal: what
  // follows one, the board has not shown yet.
  std::chrono::milliseconds AskAfter() const;

  // True when the board has lately stayed silent long after a refusal: a
  // question sent at once would wait in its buffer, and the refusal of a
  // line still on its way would empty that.
  bool DeafAfterRefusals() const;

  // The shortest round trip a line into an idle link showed; zero before
  // one was timed.
  std::chrono::milliseconds RoundTrip() const;

  // A file line went out; one was refused where the count had moved on.
  void LineWritten();
  void LineRefused();

  // Whether lines in flight still pay on this board. Each refused line
  // costs a window two more of the board's deaf spells than it costs
  // stop-and-wait (the refusal of the line behind it, and the question),
  // while the window saves about two thirds of a round trip per line.
  // Before any round trip was timed, a deaf board goes one line at a time,
  // which times it. `margin` > 1 asks for savings that many times the cost: a run that went
  // one line at a time goes back only when the window clearly pays, so that
  // it does not swing on a board near the line.
  bool WindowPays(double margin = 1) const;

 private:
  // The last kSamples silences, their longest and shortest.
  class Recent {
   public:
    void Add(Clock::duration d);
    bool empty() const { return size_ == 0; }
    Clock::duration max() const;
    Clock::duration min() const;

   private:
    static constexpr std::size_t kSamples = 64;
    std::array<Clock::duration, kSamples> samples_{};
    std::size_t next_ = 0;
    std::size_t size_ = 0;
  };

  // Lines and refusals over the last few hundred lines.
  static constexpr double kLineHorizon = 256;

  Recent silences_;                   // every answer's
  // The round trip: the shortest recent silence after a write into an idle
  // link (every line's, stop-and-wait); the board's own stalls only ever
  // lengthen one.
  Recent round_trips_;
  bool timing_round_trip_ = false;
  double lines_ = 0;
  double refusals_ = 0;
  Recent after_refusals_;             // the answers that followed a refusal
  bool owed_ = false;                 // something written awaits an answer
  bool after_refusal_ = false;        // the last answer was a refusal
  bool refusal_followed_ = false;     // an answer not refusing came after one
  bool wrote_after_refusal_ = false;  // something went out since the last answer
  Clock::time_point silent_from_{};   // when the current silence began
};

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_ANSWER_PACE_H_
