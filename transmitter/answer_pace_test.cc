#include "transmitter/answer_pace.h"

#include <gtest/gtest.h>

namespace printer_link {
namespace {

using std::chrono::milliseconds;
using Clock = AnswerPace::Clock;

// Writes at `at` ms and hears the answer `silence` ms later.
void Exchange(AnswerPace* pace, Clock::time_point start, int at, int silence,
              bool refusal = false, bool ambiguous = false) {
  pace->Wrote(start + milliseconds(at));
  pace->Heard(start + milliseconds(at + silence), refusal, false, ambiguous);
}

TEST(AnswerPaceTest, AsksAfterTwiceTheLongestRecentSilenceWithinBounds) {
  const Clock::time_point t0{};
  const struct {
    const char* label;
    int silence_ms;  // of every answer; 0: none heard
    milliseconds ask_after;
  } cases[] = {
      {"nothing timed yet", 0, AnswerPace::kFirstAskAfter},
      {"a fast link asks no sooner than the least", 5, AnswerPace::kLeastAskAfter},
      {"a slow board", 400, milliseconds(800)},
      {"a board that never seems to answer", 9000, AnswerPace::kMostAskAfter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AnswerPace pace;
    for (int i = 0; c.silence_ms > 0 && i < 3; ++i) {
      Exchange(&pace, t0, i * 10000, c.silence_ms);
    }
    EXPECT_EQ(pace.AskAfter(), c.ask_after);
  }
}

TEST(AnswerPaceTest, OldSilencesAgeOutAndAmbiguousAnswersTimeNothing) {
  const Clock::time_point t0{};
  AnswerPace pace;
  Exchange(&pace, t0, 0, 600);
  EXPECT_EQ(pace.AskAfter(), milliseconds(1200));
  // An answer that may be the second ask's says nothing of the first.
  Exchange(&pace, t0, 1000, 4000, false, true);
  EXPECT_EQ(pace.AskAfter(), milliseconds(1200));
  for (int i = 0; i < 64; ++i) Exchange(&pace, t0, 10000 + i * 100, 20);
  EXPECT_EQ(pace.AskAfter(), AnswerPace::kLeastAskAfter);
}

// Asked at once behind a first refusal, a board that stalls after them
// would refuse the question too and stall again.
TEST(AnswerPaceTest, BehindAFirstRefusalTheAskWaitsUntilTheBoardShowsWhatFollows) {
  const Clock::time_point t0{};
  AnswerPace pace;
  Exchange(&pace, t0, 0, 20);
  Exchange(&pace, t0, 100, 20, true);
  EXPECT_EQ(pace.AskAfter(), AnswerPace::kFirstAskAfterRefusal);
  // The answer after it came at once: the link's own pace again.
  Exchange(&pace, t0, 200, 20);
  EXPECT_EQ(pace.AskAfter(), AnswerPace::kLeastAskAfter);
  Exchange(&pace, t0, 300, 20, true);
  EXPECT_EQ(pace.AskAfter(), AnswerPace::kLeastAskAfter);
}

// Lines still owed behind a refusal and nothing sent for a second (the run
// waits to ask): the board was not deaf, it had nothing new to answer.
TEST(AnswerPaceTest, WhatFollowsARefusalIsTimedFromTheFirstWriteBehindIt) {
  const Clock::time_point t0{};
  AnswerPace pace;
  pace.Wrote(t0);
  pace.Heard(t0 + milliseconds(20), true, true, false);
  pace.Wrote(t0 + milliseconds(1000));
  pace.Heard(t0 + milliseconds(1020), false, false, false);
  EXPECT_FALSE(pace.DeafAfterRefusals());
  // A board that is: the line sent at once behind the refusal waits 700 ms.
  pace.Wrote(t0 + milliseconds(2000));
  pace.Heard(t0 + milliseconds(2020), true, true, false);
  pace.Wrote(t0 + milliseconds(2021));
  pace.Heard(t0 + milliseconds(2721), false, false, false);
  EXPECT_TRUE(pace.DeafAfterRefusals());
}

TEST(AnswerPaceTest, ABoardDeafAfterRefusalsIsBetterServedOneLineAtATime) {
  const Clock::time_point t0{};
  const struct {
    const char* label;
    int deaf_ms;        // the silence after each refusal
    int refused_every;  // lines
    bool deaf;
    bool window_pays;
  } cases[] = {
      {"a board that answers at once", 30, 40, false, true},
      {"deaf, but rarely refusing", 700, 2000, true, true},
      {"deaf, refusing one line in 40", 700, 40, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AnswerPace pace;
    int at = 0;
    for (int line = 1; line <= 4000; ++line) {
      pace.LineWritten();
      // Every line's answer comes a 30 ms round trip after it, into an idle link.
      Exchange(&pace, t0, at, 30, line % c.refused_every == 0);
      at += 30;
      if (line % c.refused_every == 0) {
        pace.LineRefused();
        Exchange(&pace, t0, at, c.deaf_ms);
        at += c.deaf_ms;
      }
    }
    EXPECT_EQ(pace.DeafAfterRefusals(), c.deaf);
    EXPECT_EQ(pace.WindowPays(), c.window_pays);
  }
}

}  // namespace
}  // namespace printer_link
