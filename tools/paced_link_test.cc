// The link model's timing, ring and bridge, on times the test chooses.
#include "tools/paced_link.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace printer_link {
namespace {

// 10 bits at 1,000,000 baud: one byte every 10 us, in whole nanoseconds.
constexpr long kBaud = 1'000'000;
constexpr std::int64_t kByte = 10'000;
constexpr std::int64_t kMs = 1'000'000;

struct Event {
  std::int64_t at_ns;
  std::string bytes;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.at_ns << ", \"" << e.bytes << "\"}";
}

LinkConfig Config(long baud, std::int64_t latency_ns = 0, std::size_t rx_slots = 0) {
  LinkConfig config;
  config.baud = baud;
  config.bridge_latency_ns = latency_ns;
  config.rx_slots = rx_slots;
  return config;
}

// Every line the board can take, with the time its line feed landed, as an
// idle board takes them.
std::vector<Event> Lines(PacedLink* link) {
  std::vector<Event> lines;
  for (;;) {
    std::int64_t at = link->ArriveUntilLineFeed(kNever - 1);
    std::string line;
    if (at == kNever || !link->TakeLine(&line)) return lines;
    lines.push_back({at, line});
  }
}

// Everything the bridge hands to the host, each hand-over when it is due.
std::vector<Event> Deliveries(PacedLink* link) {
  std::vector<Event> got;
  for (std::int64_t due; (due = link->NextDeliveryNs()) != kNever;) {
    std::string bytes;
    link->TakeDelivered(due, &bytes);
    got.push_back({due, bytes});
  }
  return got;
}

TEST(PacedLinkTest, LinesLandWithTheirLastByte) {
  struct Case {
    std::string bytes;
    std::vector<Event> lines;
  } cases[] = {
      {"G1 X1\n", {{6 * kByte, "G1 X1\n"}}},
      // Two lines written at once: the second waits for its own bytes.
      {"ok\nG28\n", {{3 * kByte, "ok\n"}, {7 * kByte, "G28\n"}}},
      // An unfinished line stays in the ring.
      {"M105\nG1", {{5 * kByte, "M105\n"}}},
      {"G1", {}},
  };
  for (const Case& c : cases) {
    PacedLink link(Config(kBaud));
    link.HostWrote(c.bytes, 0);
    EXPECT_EQ(link.NextLineFeedNs(), c.lines.empty() ? kNever : c.lines[0].at_ns) << c.bytes;
    EXPECT_EQ(Lines(&link), c.lines) << c.bytes;
    EXPECT_EQ(link.arrived_bytes(), static_cast<std::int64_t>(c.bytes.size()));
  }
}

TEST(PacedLinkTest, BytesWrittenWhileOthersAreOnTheWireQueueBehindThem) {
  PacedLink link(Config(kBaud));
  link.HostWrote("G1", 0);           // on the wire until 2 bytes
  link.HostWrote(" X1\n", kByte);    // seen one byte time later
  EXPECT_EQ(Lines(&link), (std::vector<Event>{{6 * kByte, "G1 X1\n"}}));

  // Once the wire has been idle, a new line is timed from when it is seen.
  link.HostWrote("M29\n", 100 * kByte);
  EXPECT_EQ(Lines(&link), (std::vector<Event>{{104 * kByte, "M29\n"}}));

  // Landing stops where asked, in the middle of a line too.
  link.HostWrote("G28\n", 200 * kByte);
  EXPECT_EQ(link.ArriveUntilLineFeed(203 * kByte), kNever);
  EXPECT_FALSE(link.HasLine());
  link.ArriveUntil(204 * kByte);
  EXPECT_TRUE(link.HasLine());
}

TEST(PacedLinkTest, WithoutABridgeTimerRepliesReachTheHostByteByByte) {
  PacedLink link(Config(kBaud));
  EXPECT_EQ(link.BoardWrote("ok\n", 0), 3 * kByte);  // the board waits for the wire
  EXPECT_EQ(link.LastByteDeliveryNs(), 3 * kByte);
  EXPECT_EQ(Deliveries(&link), (std::vector<Event>{
                                   {1 * kByte, "o"}, {2 * kByte, "k"}, {3 * kByte, "\n"}}));
  EXPECT_EQ(link.sent_bytes(), 3);
}

TEST(PacedLinkTest, BridgeHoldsBytesUntilItsTimerRunsOutOrAPacketFills) {
  const std::string long_reply(100, 'x');
  struct Write {
    std::int64_t at_ns;
    std::string bytes;
  };
  struct Case {
    std::string name;
    std::vector<Write> writes;
    std::vector<Event> deliveries;
  } cases[] = {
      {"timer from the first byte", {{0, "ok\n"}}, {{1 * kByte + kMs, "ok\n"}}},
      {"later bytes join the held packet",
       {{0, "ok\n"}, {kMs / 2, "wait\n"}},
       {{1 * kByte + kMs, "ok\nwait\n"}}},
      {"bytes after the timer start the next packet",
       {{0, "ok\n"}, {2 * kMs, "ok\n"}},
       {{1 * kByte + kMs, "ok\n"}, {2 * kMs + 1 * kByte + kMs, "ok\n"}}},
      {"a full packet goes at once",
       {{0, long_reply}},
       {{62 * kByte, long_reply.substr(0, 62)},
        {63 * kByte + kMs, long_reply.substr(62)}}},
  };
  for (const Case& c : cases) {
    PacedLink link(Config(kBaud, kMs));
    for (const Write& w : c.writes) link.BoardWrote(w.bytes, w.at_ns);
    EXPECT_EQ(Deliveries(&link), c.deliveries) << c.name;
  }
}

TEST(PacedLinkTest, FullRingLosesWhatLandsUntilALineIsTaken) {
  // 8 slots hold 7 bytes: "N1 G1\nN" lands, "2 G2\n" is lost.
  PacedLink link(Config(kBaud, 0, 8));
  link.HostWrote("N1 G1\nN2 G2\n", 0);
  link.ArriveUntil(12 * kByte);  // a busy board took nothing meanwhile
  EXPECT_EQ(link.dropped_bytes(), 5);
  std::string line;
  ASSERT_TRUE(link.TakeLine(&line));
  EXPECT_EQ(line, "N1 G1\n");
  EXPECT_FALSE(link.TakeLine(&line));
  // The taken line made room: the next bytes land behind the lost ones' rest.
  link.HostWrote("N3 G3\n", 20 * kByte);
  EXPECT_EQ(Lines(&link), (std::vector<Event>{{26 * kByte, "NN3 G3\n"}}));
  EXPECT_EQ(link.arrived_bytes(), 18);
  EXPECT_EQ(link.dropped_bytes(), 5);
}

TEST(PacedLinkTest, IdleBoardReadsOutAFullRingWithoutALine) {
  PacedLink link(Config(kBaud, 0, 4));  // 3 bytes
  link.HostWrote("G1 X10 Y20\n", 0);
  EXPECT_EQ(Lines(&link), (std::vector<Event>{{11 * kByte, "G1 X10 Y20\n"}}));
  EXPECT_EQ(link.dropped_bytes(), 0);
}

TEST(PacedLinkTest, ClearingTheRingDropsWholeAndPartLines) {
  PacedLink link(Config(0));
  link.HostWrote("N2 A\nN3 B\nN4", 0);
  link.ArriveUntil(0);
  link.ClearRing();
  EXPECT_FALSE(link.HasLine());
  link.HostWrote(" C\nN2 A\n", 1);
  EXPECT_EQ(Lines(&link), (std::vector<Event>{{1, " C\n"}, {1, "N2 A\n"}}));
}

TEST(PacedLinkTest, LateHandOversAreCounted) {
  PacedLink link(Config(kBaud));
  link.BoardWrote("abcdef", 0);
  std::string got;
  link.TakeDelivered(3 * kByte, &got);  // due from 1 byte: late by 2
  EXPECT_EQ(got, "abc");
  link.TakeDelivered(6 * kByte, &got);  // due from 4 bytes: late by 2
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(link.max_late_ns(), 2 * kByte);
  EXPECT_EQ(link.total_late_ns(), 4 * kByte);
}

TEST(PacedLinkTest, WithoutABaudRateEverythingPassesAtOnce) {
  PacedLink link(Config(0));
  link.HostWrote("a\nb\nc", 5);
  EXPECT_EQ(Lines(&link), (std::vector<Event>{{5, "a\n"}, {5, "b\n"}}));
  EXPECT_EQ(link.BoardWrote("ok\nok\n", 7), 7);
  EXPECT_EQ(Deliveries(&link), (std::vector<Event>{{7, "ok\nok\n"}}));
  EXPECT_EQ(link.arrived_bytes(), 5);
}

TEST(PacedLinkTest, ResetForgetsEverythingButTheCounters) {
  PacedLink link(Config(kBaud, kMs, 16));
  link.HostWrote("G28\nG1", 0);
  link.ArriveUntil(4 * kByte);
  link.BoardWrote("ok\n", 0);
  link.Reset();
  EXPECT_FALSE(link.HasLine());
  EXPECT_EQ(link.NextLineFeedNs(), kNever);
  EXPECT_EQ(link.NextDeliveryNs(), kNever);
  EXPECT_EQ(link.arrived_bytes(), 4);
  EXPECT_EQ(link.sent_bytes(), 3);
}

}  // namespace
}  // namespace printer_link
