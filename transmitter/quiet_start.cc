#include "transmitter/quiet_start.h"

#include <algorithm>
#include <string>

#include "platform/line_reader.h"
#include "transmitter/reply.h"

namespace printer_link {

QuietEnd StartOnQuietLine(SerialPort* port, const QuietStart& figures) {
  using Clock = std::chrono::steady_clock;
  // A reader of its own: at the limit it may hold the start of a line, and
  // that goes with it.
  LineReader reader(port);
  const Clock::time_point limit_at = Clock::now() + figures.limit;
  Clock::time_point quiet_at = Clock::now() + figures.first;
  std::string line;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= quiet_at) return QuietEnd::kQuiet;
    if (now >= limit_at) return QuietEnd::kLimit;
    const Clock::time_point until = std::min(quiet_at, limit_at);
    switch (reader.WaitForInput(std::chrono::ceil<std::chrono::milliseconds>(until - now))) {
      case LineReader::Input::kReady:
        break;
      case LineReader::Input::kQuiet:
        continue;  // the top tells which bound passed
      case LineReader::Input::kFailed:
        return QuietEnd::kQuiet;  // nothing more will come
    }
    // A line cut short by silence or by the limit is dropped all the same,
    // and shows a board still talking as a whole line does.
    if (!reader.ReadLine(&line, figures.quiet, limit_at) ||
        !(IsUnpromptedReply(line) || IsPrintNotice(line))) {
      quiet_at = Clock::now() + figures.quiet;
    }
  }
}

}  // namespace printer_link
