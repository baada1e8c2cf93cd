// What a reply line means to the step that waits for the answer to its
// command: each step judges the lines the wait (FirmwarePort::Next) gives it.
#ifndef PRINTER_LINK_TRANSMITTER_VERDICT_H_
#define PRINTER_LINK_TRANSMITTER_VERDICT_H_

#include <chrono>
#include <string_view>

namespace printer_link {

enum class Verdict {
  kPassOver,  // decides nothing; the wait goes on
  kReadOn,    // the next line belongs to this one: read it at once
  kDecides,   // ends the wait
};

// The judge of a step whose answer is exactly "ok" (IsExactOk): it decides
// on that line and passes over every other.
Verdict ExactOk(std::string_view reply);

// What is left of the time until `deadline`, at least 1 ms even once it has
// passed: a wait whose limit is zero would have none.
std::chrono::milliseconds TimeLeft(std::chrono::steady_clock::time_point deadline);

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_VERDICT_H_
