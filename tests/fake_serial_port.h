// An in-memory serial port for exact firmware exchanges: every line written
// is recorded and answered by a responder, at once, (hold_replies) at the
// next read, or (latency) a while after the write. A read with nothing left to hand out keeps the port's contract:
// it waits out its silence limit and gives 0, as a quiet printer does; a
// closed port, or a read with no limit that would wait for ever, fails (-1).
#ifndef PRINTER_LINK_TESTS_FAKE_SERIAL_PORT_H_
#define PRINTER_LINK_TESTS_FAKE_SERIAL_PORT_H_

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/serial_port.h"

namespace printer_link {

// What passed over the wire; shared with the test, which outlives the port.
struct FakeWire {
  // Gives the reply bytes for one written line (line feed included).
  std::function<std::string(const std::string& line)> responder;
  std::string input;                 // received, not yet read
  std::vector<std::string> written;  // whole lines written, in order
  std::vector<bool> dtr;             // every SetDtr call
  std::vector<std::chrono::milliseconds> read_silences;
  int discards = 0;
  bool closed = false;
  // Write throws once this many lines have been written: a failure that no
  // step reports.
  int throw_after_lines = -1;
  // Once input runs out, reads hand out this line for ever: a printer that
  // never stops talking. Empty: an empty input fails the read.
  std::string endless;
  // Replies wait in `held` until the next Read instead of arriving at
  // write time: a printer that answers only once the service reads.
  bool hold_replies = false;
  std::string held;
  // Replies arrive this long after the line they answer was written, in
  // the order written, as over a bridge; the responder may make the one it
  // gives wait `extra_wait` more (reset after each reply).
  std::chrono::milliseconds latency{0};
  std::chrono::milliseconds extra_wait{0};
  struct Due {
    std::chrono::steady_clock::time_point at;
    std::string bytes;
  };
  std::deque<Due> due;
};

class FakeSerialPort : public SerialPort {
 public:
  explicit FakeSerialPort(std::shared_ptr<FakeWire> wire)
      : wire_(std::move(wire)) {}

  bool Write(std::string_view bytes) override {
    if (wire_->closed) return false;
    partial_.append(bytes);
    for (size_t lf; (lf = partial_.find('\n')) != std::string::npos;) {
      if (wire_->throw_after_lines >= 0 &&
          static_cast<int>(wire_->written.size()) >= wire_->throw_after_lines) {
        throw std::runtime_error("fake port failure");
      }
      std::string line = partial_.substr(0, lf + 1);
      partial_.erase(0, lf + 1);
      wire_->written.push_back(line);
      if (!wire_->responder) continue;
      std::string reply = wire_->responder(line);
      if (wire_->latency.count() > 0) {
        wire_->due.push_back({std::chrono::steady_clock::now() + wire_->latency +
                                  wire_->extra_wait,
                              std::move(reply)});
        wire_->extra_wait = {};
      } else {
        (wire_->hold_replies ? wire_->held : wire_->input) += reply;
      }
    }
    return true;
  }

  bool WriteDiscardingEarlierInput(std::string_view bytes) override {
    Arrive();
    const std::size_t earlier = wire_->input.size();
    if (!Write(bytes)) return false;
    wire_->input.erase(0, earlier);
    return true;
  }

  std::ptrdiff_t Read(char* buffer, std::size_t size,
                      std::chrono::milliseconds silence) override {
    wire_->read_silences.push_back(silence);
    wire_->input += wire_->held;
    wire_->held.clear();
    if (wire_->input.empty() && !wire_->due.empty() && !wire_->closed &&
        (silence == kNoSilenceLimit ||
         wire_->due.front().at <= std::chrono::steady_clock::now() + silence)) {
      std::this_thread::sleep_until(wire_->due.front().at);
    }
    Arrive();
    if (!wire_->closed && wire_->input.empty()) wire_->input = wire_->endless;
    if (wire_->closed) return -1;
    if (wire_->input.empty()) {
      if (silence == kNoSilenceLimit) return -1;
      std::this_thread::sleep_for(silence);
      return 0;
    }
    size_t n = std::min(size, wire_->input.size());
    std::memcpy(buffer, wire_->input.data(), n);
    wire_->input.erase(0, n);
    return static_cast<std::ptrdiff_t>(n);
  }

  void DiscardInput() override {
    ++wire_->discards;
    Arrive();
    wire_->input.clear();
  }
  void SetDtr(bool on) override { wire_->dtr.push_back(on); }
  void Close() override { wire_->closed = true; }

 private:
  // Replies whose latency has passed join the input. They keep their
  // order: one due later holds back those behind it.
  void Arrive() {
    while (!wire_->due.empty() &&
           wire_->due.front().at <= std::chrono::steady_clock::now()) {
      wire_->input += wire_->due.front().bytes;
      wire_->due.pop_front();
    }
  }

  std::shared_ptr<FakeWire> wire_;
  std::string partial_;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_TESTS_FAKE_SERIAL_PORT_H_
