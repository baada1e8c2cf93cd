#include "tools/paced_link.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cinttypes>

namespace printer_link {
namespace {

constexpr std::int64_t kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
// Wake-ups from a sleep come this much late at worst on a busy machine; the
// rest of a wait is spun.
constexpr std::int64_t kSpinNs = 300'000;

class MonotonicClock : public LinkClock {
 public:
  MonotonicClock() {
    // The default 50 us timer slack would make every sleep later still.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }

  std::int64_t NowNs() override {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }

  void WaitUntilNs(std::int64_t due_ns) override {
    std::int64_t wake_ns = due_ns - kSpinNs;
    if (wake_ns > NowNs()) {
      timespec t{static_cast<time_t>(wake_ns / 1'000'000'000),
                 static_cast<long>(wake_ns % 1'000'000'000)};
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
      }
    }
    while (NowNs() < due_ns) {
    }
  }
};

}  // namespace

LinkClock* RealLinkClock() {
  static MonotonicClock clock;
  return &clock;
}

PacedLink::PacedLink(long baud, LinkClock* clock) : baud_(baud), clock_(clock) {}

std::int64_t PacedLink::DueNs(std::int64_t start_ns, std::size_t index) const {
  return start_ns + (static_cast<std::int64_t>(index) + 1) * kBitsPerByte *
                        1'000'000'000 / baud_;
}

void PacedLink::WaitUntil(std::int64_t due_ns) {
  clock_->WaitUntilNs(due_ns);
  std::int64_t delay_ns = std::max<std::int64_t>(clock_->NowNs() - due_ns, 0);
  max_wake_delay_ns_ = std::max(max_wake_delay_ns_, delay_ns);
  total_wake_delay_ns_ += delay_ns;
}

bool PacedLink::Receive(std::string_view bytes, const Deliverer& deliver) {
  if (bytes.empty()) return true;
  if (baud_ <= 0) {
    received_ += static_cast<std::int64_t>(bytes.size());
    return deliver(bytes);
  }
  // Bytes cannot start arriving before the ones still on the wire have.
  std::int64_t start_ns = std::max(clock_->NowNs(), inbound_free_ns_);
  inbound_free_ns_ = DueNs(start_ns, bytes.size() - 1);
  std::size_t begin = 0;
  for (std::size_t feed; (feed = bytes.find('\n', begin)) != std::string_view::npos;
       begin = feed + 1) {
    WaitUntil(DueNs(start_ns, feed));
    received_ += static_cast<std::int64_t>(feed + 1 - begin);
    if (!deliver(bytes.substr(begin, feed + 1 - begin))) return false;
  }
  if (begin == bytes.size()) return true;
  received_ += static_cast<std::int64_t>(bytes.size() - begin);
  return deliver(bytes.substr(begin));
}

bool PacedLink::Send(std::string_view bytes, const Writer& write) {
  if (bytes.empty()) return true;
  if (baud_ <= 0) {
    if (!write(bytes)) return false;
    sent_ += static_cast<std::int64_t>(bytes.size());
    return true;
  }
  std::int64_t start_ns = std::max(clock_->NowNs(), outbound_free_ns_);
  outbound_free_ns_ = DueNs(start_ns, bytes.size() - 1);
  for (std::size_t next = 0; next < bytes.size();) {
    WaitUntil(DueNs(start_ns, next));
    // Bytes already due go out together: the host cannot tell the difference.
    std::int64_t now_ns = clock_->NowNs();
    std::size_t end = next + 1;
    while (end < bytes.size() && DueNs(start_ns, end) <= now_ns) ++end;
    if (!write(bytes.substr(next, end - next))) return false;
    sent_ += static_cast<std::int64_t>(end - next);
    next = end;
  }
  return true;
}

void PacedLink::Stamp(std::FILE* to, const char* event) {
  if (to == nullptr) return;
  std::fprintf(to, "%s %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 "\n",
               event, clock_->NowNs(), received_, sent_, max_wake_delay_ns_,
               total_wake_delay_ns_);
  std::fflush(to);
}

}  // namespace printer_link
