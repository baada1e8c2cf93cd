#include "src/connection_registry.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace printer_link {
namespace {

using Phase = ConnectionRegistry::Phase;

// A connected socket pair: the registry holds `ours`, the test watches
// `theirs` for the shutdown.
class Pair {
 public:
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  ~Pair() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int ours() const { return fds_[0]; }

  // True when our end has been shut down: their end reads the end of the
  // stream at once (and does so again at every call).
  bool ShutDown() const {
    pollfd p{fds_[1], POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    char byte;
    return recv(fds_[1], &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::vector<bool> ShutDown(const std::vector<Pair>& pairs) {
  std::vector<bool> result;
  for (const Pair& p : pairs) result.push_back(p.ShutDown());
  return result;
}

using Clock = ConnectionRegistry::Clock;
using Room = ConnectionRegistry::Room;
constexpr Clock::time_point kStart{};
constexpr Clock::time_point kLater = kStart + std::chrono::seconds(1);

Room MakeRoomAt(ConnectionRegistry& registry, Clock::time_point now) {
  Clock::time_point retry_at;
  return registry.MakeRoom(now, &retry_at);
}

TEST(ConnectionRegistryTest, MakeRoomClosesTheOneThatHeldItsPlaceLongest) {
  ConnectionRegistry registry;
  std::vector<Pair> pairs(5);
  std::vector<ConnectionRegistry::Id> ids;
  for (const Pair& p : pairs) ids.push_back(registry.Add(p.ours(), kStart));
  for (Phase phase : {Phase::kHead, Phase::kBody, Phase::kBusy}) {
    ASSERT_TRUE(registry.SetPhase(ids[0], phase));
  }
  ASSERT_TRUE(registry.SetPhase(ids[1], Phase::kHead));
  ASSERT_TRUE(registry.SetPhase(ids[3], Phase::kHead));
  ASSERT_TRUE(registry.SetPhase(ids[3], Phase::kBody));
  ASSERT_TRUE(registry.SetPhase(ids[4], Phase::kHead));

  // 0 is busy; 1, with part of a head, has waited longest.
  EXPECT_EQ(MakeRoomAt(registry, kLater), Room::kMade);
  EXPECT_EQ(ShutDown(pairs), (std::vector<bool>{false, true, false, false, false}));
  // Until 1 is gone, a further shortage closes nothing more.
  EXPECT_EQ(MakeRoomAt(registry, kLater), Room::kMade);
  EXPECT_EQ(ShutDown(pairs), (std::vector<bool>{false, true, false, false, false}));
  // Its head, arriving whole now, is not served.
  EXPECT_FALSE(registry.SetPhase(ids[1], Phase::kBody));
  registry.Remove(ids[1]);

  // 2, idle since it came, is next.
  EXPECT_EQ(MakeRoomAt(registry, kLater), Room::kMade);
  EXPECT_EQ(ShutDown(pairs), (std::vector<bool>{false, true, true, false, false}));
  registry.Remove(ids[2]);

  // 0 goes idle after its request: it waits afresh, behind 3 and 4. 3's
  // body still arriving holds its place no better than 4's part of a head.
  ASSERT_TRUE(registry.SetPhase(ids[0], Phase::kIdle));
  EXPECT_EQ(MakeRoomAt(registry, kLater), Room::kMade);
  EXPECT_EQ(ShutDown(pairs), (std::vector<bool>{false, true, true, true, false}));
  EXPECT_FALSE(registry.SetPhase(ids[3], Phase::kBusy));
  registry.Remove(ids[3]);
  EXPECT_EQ(MakeRoomAt(registry, kLater), Room::kMade);
  EXPECT_EQ(ShutDown(pairs), (std::vector<bool>{false, true, true, true, true}));
  registry.Remove(ids[4]);

  for (Phase phase : {Phase::kHead, Phase::kBody, Phase::kBusy}) {
    ASSERT_TRUE(registry.SetPhase(ids[0], phase));
  }
  EXPECT_EQ(MakeRoomAt(registry, kLater), Room::kNone)
      << "only a busy connection is left";
  EXPECT_FALSE(pairs[0].ShutDown());
  registry.Remove(ids[0]);
}

TEST(ConnectionRegistryTest, MakeRoomSparesConnectionsThatJustArrived) {
  ConnectionRegistry registry;
  std::vector<Pair> pairs(2);
  const Clock::time_point second = kStart + std::chrono::milliseconds(10);
  const auto a = registry.Add(pairs[0].ours(), kStart);
  const auto b = registry.Add(pairs[1].ours(), second);

  Clock::time_point retry_at;
  EXPECT_EQ(registry.MakeRoom(kStart + std::chrono::milliseconds(5), &retry_at),
            Room::kWait);
  EXPECT_EQ(retry_at, kStart + ConnectionRegistry::kGrace);
  EXPECT_EQ(ShutDown(pairs), (std::vector<bool>{false, false}));

  // At the end of its grace, a goes; b's grace still runs.
  EXPECT_EQ(MakeRoomAt(registry, kStart + ConnectionRegistry::kGrace), Room::kMade);
  EXPECT_EQ(ShutDown(pairs), (std::vector<bool>{true, false}));
  registry.Remove(a);
  EXPECT_EQ(registry.MakeRoom(kStart + ConnectionRegistry::kGrace, &retry_at),
            Room::kWait);
  EXPECT_EQ(retry_at, second + ConnectionRegistry::kGrace);

  // A busy connection is never waited for, in its grace or not.
  for (Phase phase : {Phase::kHead, Phase::kBody, Phase::kBusy}) {
    ASSERT_TRUE(registry.SetPhase(b, phase));
  }
  EXPECT_EQ(MakeRoomAt(registry, second), Room::kNone);
  EXPECT_FALSE(pairs[1].ShutDown());
  registry.Remove(b);
}

TEST(ConnectionRegistryTest, AwaitRoomWaitsUntilTheOneMakingWayIsGone) {
  ConnectionRegistry registry;
  std::vector<Pair> pairs(2);
  const auto a = registry.Add(pairs[0].ours(), kStart);
  const auto b = registry.Add(pairs[1].ours(), kStart);
  EXPECT_TRUE(registry.AwaitRoom(std::chrono::milliseconds(0)));

  ASSERT_EQ(MakeRoomAt(registry, kLater), Room::kMade);
  EXPECT_FALSE(registry.AwaitRoom(std::chrono::milliseconds(10)));
  std::atomic<bool> removed = false;
  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    removed = true;
    registry.Remove(a);
  });
  EXPECT_TRUE(registry.AwaitRoom(std::chrono::hours(1)));
  EXPECT_TRUE(removed);
  ending.join();

  // A stop ends the wait, with the connection still there.
  ASSERT_EQ(MakeRoomAt(registry, kLater), Room::kMade);
  std::thread stopping([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    registry.Stop();
  });
  EXPECT_FALSE(registry.AwaitRoom(std::chrono::hours(1)));
  stopping.join();
  registry.Remove(b);
}

TEST(ConnectionRegistryTest, StopClosesIdleConnectionsAndLetsRequestsFinish) {
  ConnectionRegistry registry;
  std::vector<Pair> pairs(4);
  const auto idle = registry.Add(pairs[0].ours());
  const auto reading = registry.Add(pairs[1].ours());
  const auto busy = registry.Add(pairs[2].ours());
  ASSERT_TRUE(registry.SetPhase(reading, Phase::kHead));
  ASSERT_TRUE(registry.SetPhase(busy, Phase::kHead));
  ASSERT_TRUE(registry.SetPhase(busy, Phase::kBusy));

  EXPECT_TRUE(registry.Stop());
  EXPECT_FALSE(registry.Stop());
  EXPECT_TRUE(registry.stopped());
  EXPECT_EQ(ShutDown(pairs), (std::vector<bool>{true, false, false, false}));
  // A request being read is served; no connection waits for another.
  EXPECT_TRUE(registry.SetPhase(reading, Phase::kBusy));
  EXPECT_FALSE(registry.SetPhase(busy, Phase::kIdle));
  EXPECT_FALSE(registry.SetPhase(idle, Phase::kHead));
  // A connection accepted as the stop came ends at once.
  const auto late = registry.Add(pairs[3].ours());
  EXPECT_TRUE(pairs[3].ShutDown());
  for (auto id : {idle, reading, busy, late}) registry.Remove(id);
}

TEST(ConnectionRegistryTest, EndAllShutsEveryConnectionAndWaitsForThem) {
  ConnectionRegistry registry;
  std::vector<Pair> pairs(2);
  const auto a = registry.Add(pairs[0].ours());
  const auto b = registry.Add(pairs[1].ours());
  ASSERT_TRUE(registry.SetPhase(b, Phase::kHead));
  ASSERT_TRUE(registry.SetPhase(b, Phase::kBusy));

  // Each connection's own thread removes it a while after its socket is
  // shut down, as a thread that is still finishing would.
  std::atomic<int> removed = 0;
  std::vector<std::thread> threads;
  const ConnectionRegistry::Id ids[] = {a, b};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&registry, &removed, fd = pairs[i].ours(), id = ids[i]] {
      char byte;
      while (recv(fd, &byte, 1, 0) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ++removed;
      registry.Remove(id);
    });
  }
  registry.EndAll();
  EXPECT_EQ(removed, 2) << "EndAll returned before every connection was removed";
  for (auto& t : threads) t.join();
}

TEST(ConnectionRegistryTest, AfterAStopEndingThreadsAreHeldUntilEndAll) {
  ConnectionRegistry registry;
  registry.HoldAfterStop();  // before a stop: at once
  Pair pair;
  const auto id = registry.Add(pair.ours());
  registry.Stop();
  std::atomic<bool> out = false;
  std::thread ending([&] {
    registry.Remove(id);
    registry.HoldAfterStop();
    out = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(out) << "a connection's thread ended after the stop";
  registry.EndAll();
  ending.join();
  EXPECT_TRUE(out);
}

}  // namespace
}  // namespace printer_link
