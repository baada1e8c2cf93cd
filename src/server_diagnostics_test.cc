/*
 * Checks how a diagnostic line is put together and how often a line of one kind may be written.
 * The formatting tests go through a helper with a fixed time prefix, so whole lines can be
 * compared byte for byte. The admission tests hand Admit their own time points instead of
 * sleeping, so the edges of the one-second limit are hit exactly.
 */
#include "src/server_diagnostics.h"

#include <gtest/gtest.h>

#include <string>

namespace printer_link {
namespace {

using std::chrono::milliseconds;

std::string Format(std::initializer_list<std::string_view> pieces,
                   std::uint64_t dropped = 0) {
  // FormatDiagnostic fills the caller's buffer and returns a length, so the string is built from
  // that length and not from a terminating zero.
  char line[kLineLimit];
  return std::string(line, FormatDiagnostic("2026/12/14 19:29:10 ", pieces,
                                            dropped, line));
}

TEST(FormatDiagnosticTest, OneShortLineWhateverItQuotes) {
  const std::string target = "/x?a=" + std::string(1 << 20, 'v');
  // The limit counts the piece's own bytes, "/x?a=" included; the "[cut]" mark comes on top of it.
  const std::string kept = target.substr(0, kPieceLimit);
  // "é" is two bytes; placed across the cut, it goes whole or not at all.
  const std::string accented = std::string(kPieceLimit - 1, 'a') + "\xc3\xa9";
  const struct {
    const char* name;
    std::string line;
    std::string want;
  } cases[] = {
      {"plain", Format({"http: accept failed: ", "Too many open files"}),
       "2026/12/14 19:29:10 http: accept failed: Too many open files\n"},
      {"a megabyte target",
       Format({"http: handler for ", target, " failed: boom"}),
       "2026/12/14 19:29:10 http: handler for " + kept + "[cut] failed: boom\n"},
      {"line breaks and tabs", Format({"failed: a\r\nb\tc"}),
       "2026/12/14 19:29:10 failed: a??b?c\n"},
      {"UTF-8 across the cut", Format({accented}),
       "2026/12/14 19:29:10 " + std::string(kPieceLimit - 1, 'a') + "[cut]\n"},
      {"held-back lines", Format({"http: no thread"}, 652),
       "2026/12/14 19:29:10 http: no thread (652 more like it not written)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, c.want);
  }
}

TEST(FormatDiagnosticTest, ManyLongPiecesStillMakeOneBoundedLine) {
  // Seven pieces of twice the limit each: the line must stay inside the buffer and still end with
  // the mark and the count of dropped lines.
  const std::string piece(kPieceLimit * 2, 'p');
  const std::string line =
      Format({piece, piece, piece, piece, piece, piece, piece}, 3);
  EXPECT_LE(line.size(), kLineLimit);
  // The first line feed must be the last byte, so the text is a single line. An empty line would
  // pass this check too, as npos equals 0 - 1; the search for the ending rules that out.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_NE(line.find("[cut] (3 more like it not written)\n"), std::string::npos)
      << line;
}

TEST(DiagnosticsTest, OneLineASecondForEachKindCountingTheRest) {
  Diagnostics diagnostics;
  const Diagnostics::Clock::time_point t0{};
  // The steps share one Diagnostics, so each depends on those before it. kNoThread is admitted at
  // 0 ms and refused at 1 and 999, so at 1000 it is admitted again with a count of 2: a full
  // second is enough. Times may step back between kinds, as from 999 to 500, because each kind is
  // measured against its own last line.
  const struct {
    Fault kind;
    milliseconds at;
    bool admitted;
    std::uint64_t dropped;  // when admitted
  } steps[] = {
      {Fault::kNoThread, milliseconds(0), true, 0},
      {Fault::kNoThread, milliseconds(1), false, 0},
      {Fault::kNoThread, milliseconds(999), false, 0},
      {Fault::kAccept, milliseconds(500), true, 0},  // a kind of its own
      {Fault::kNoThread, milliseconds(1000), true, 2},
      {Fault::kNoThread, milliseconds(1500), false, 0},
      {Fault::kAccept, milliseconds(1400), false, 0},
      {Fault::kNoThread, milliseconds(60000), true, 1},
      {Fault::kNoThread, milliseconds(61000), true, 0},
      {Fault::kAccept, milliseconds(61000), true, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(s.kind) << " at "
                                    << s.at.count() << " ms");
    // No step expects 99, so an admitted call that leaves the count unwritten fails.
    std::uint64_t dropped = 99;
    EXPECT_EQ(diagnostics.Admit(s.kind, t0 + s.at, &dropped), s.admitted);
    if (s.admitted) {
      EXPECT_EQ(dropped, s.dropped);
    }
  }
}

TEST(DiagnosticsTest, EveryKindHasALimitOfItsOwn) {
  Diagnostics diagnostics;
  const auto now = Diagnostics::Clock::now();
  std::uint64_t dropped = 0;
  // The kinds are tried at one and the same instant, so two that shared a limit would show up as a
  // refusal of the second.
  for (Fault kind : {Fault::kAccept, Fault::kNoThread, Fault::kConnection,
                     Fault::kHandler, Fault::kServing}) {
    EXPECT_TRUE(diagnostics.Admit(kind, now, &dropped)) << static_cast<int>(kind);
  }
  // The count names no fault and has no limit to write into.
  EXPECT_FALSE(diagnostics.Admit(Fault::kKinds, now, &dropped));
}

}  // namespace
}  // namespace printer_link
