/*
 * Turns the command line into fields of a SimulatorOptions and prints the usage text. Three tables
 * pair an option's spelling with a pointer to the member it sets, so one loop per table serves all
 * its rows. ParseSimulatorOptions handles switches itself and passes any other argument, with the
 * one after it, to SetOption, which tries texts, then --fault, then counts. A failure is reported
 * only as false, and fields set by earlier arguments stay set. Apart from the fault names, the
 * usage text is written by hand, so a new table row needs its own lines there.
 */
#include "tools/simulator_options.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace printer_link {
namespace {

// The names --fault accepts, matched whole and with case. PrintSimulatorUsage lists this same
// array, so a name added here is both accepted and shown.
const char* const kFaults[] = {
    "sd-init-fail",    // M21 answers "SD init fail"
    "open-failed",     // M28 answers "open failed, File: NAME."
    "write-error",     // M28 answers "error writing to file: NAME"
    "line-number",     // M28 answers the line-number complaint
    "lone-ok",         // M28 answers a bare "ok" and opens nothing
    "file-line-error", // file lines from --fault-line on get an error, no "ok"
    "save-missing",    // M29 answers "Missing error message !!!!!!!"
    "crlf-ok",         // every "ok" is sent as "ok\r\n"
};

// Takes a whole decimal number from 0 up to the largest long, and leaves *out untouched on
// failure. strtol skips leading spaces and allows a sign, so "+7" gives 7; "7ms" fails because
// `end` stops at the 'm', and "" fails because `end` never moves from `text`.
bool ParseLong(const char* text, long* out) {
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so a value left by some earlier call would
  // make a good number fail.
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // The errno test is what catches overflow: strtol then returns the largest long, which would
  // pass the other tests as an ordinary number.
  if (errno != 0 || end == text || *end != '\0' || v < 0) return false;
  *out = v;
  return true;
}

// The options by kind: a switch, a text, or a count (at least `least`).
const struct {
  std::string_view name;
  // A pointer to member names a field without an object; `o->*s.field` later applies it to the
  // options being filled.
  bool SimulatorOptions::*field;
} kSwitches[] = {
    {"--echo", &SimulatorOptions::echo},
    {"--require-line-numbers", &SimulatorOptions::require_line_numbers},
    {"--reboot-on-open", &SimulatorOptions::reboot_on_open},
    {"--clear-rx-on-error", &SimulatorOptions::clear_rx_on_error},
};
// Values here are stored as they come, with no check on their form, so --z-offset stays text.
const struct {
  std::string_view name;
  std::string SimulatorOptions::*field;
} kTexts[] = {
    {"--sd-dir", &SimulatorOptions::sd_dir},
    {"--log", &SimulatorOptions::log_path},
    {"--stamps", &SimulatorOptions::stamps_path},
    {"--counts", &SimulatorOptions::counts_path},
    {"--z-offset", &SimulatorOptions::z_offset},
    {"--corrupt-command", &SimulatorOptions::corrupt_command},
};
const struct {
  std::string_view name;
  long SimulatorOptions::*field;
  // The smallest value accepted. ParseLong already refuses negatives, so 0 adds no limit;
  // --rx-buffer needs 2 because a ring of N slots holds N - 1 bytes, and one slot would hold none.
  long least;
} kCounts[] = {
    {"--delay-ms", &SimulatorOptions::delay_ms, 0},
    {"--report-delay-ms", &SimulatorOptions::report_delay_ms, 0},
    {"--silent-after", &SimulatorOptions::silent_after, 0},
    {"--unplug-after", &SimulatorOptions::unplug_after, 0},
    {"--fault-line", &SimulatorOptions::fault_line, 0},
    {"--baud", &SimulatorOptions::baud, 0},
    {"--corrupt-every", &SimulatorOptions::corrupt_every, 1},
    {"--corrupt-answers-every", &SimulatorOptions::corrupt_answers_every, 1},
    {"--seed", &SimulatorOptions::seed, 0},
    {"--corrupt-reports", &SimulatorOptions::corrupt_reports, 0},
    {"--stall-after-refusal-ms", &SimulatorOptions::stall_after_refusal_ms, 0},
    {"--usb-latency-ms", &SimulatorOptions::usb_latency_ms, 0},
    {"--rx-buffer", &SimulatorOptions::rx_buffer, 2},
    {"--line-time-us", &SimulatorOptions::line_time_us, 0},
    {"--print-line-ms", &SimulatorOptions::print_line_ms, 0},
    {"--auto-report-ms", &SimulatorOptions::auto_report_ms, 1},
    {"--chatter", &SimulatorOptions::chatter, 1},
};

// Sets the option `arg` names from `value`; false when it is unknown or the
// value does not fit it.
bool SetOption(std::string_view arg, const char* value, SimulatorOptions* o) {
  // Texts are tried before any number parsing, as their values need not be numbers: "-1.25" for
  // --z-offset would fail in ParseLong.
  for (const auto& t : kTexts) {
    if (arg == t.name) {
      o->*t.field = value;
      return true;
    }
  }
  // Handled apart from the tables because its value must be one of a fixed list and is added to a
  // collection, so several --fault options combine where a repeated text or count replaces the
  // earlier one.
  if (arg == "--fault") {
    for (const char* f : kFaults) {
      // The string_view makes this compare characters; two plain char pointers would compare
      // addresses and not match.
      if (std::string_view(f) == value) {
        o->faults.insert(value);
        return true;
      }
    }
    return false;
  }
  long n = 0;
  // The value is parsed before the name is looked up, so an unknown option fails here or after the
  // loop, with the same result.
  if (!ParseLong(value, &n)) return false;
  for (const auto& c : kCounts) {
    if (arg == c.name) {
      // Checked before the store, so a refused value leaves the field as it was: "--chatter 0"
      // fails, "--chatter 1" is stored.
      if (n < c.least) return false;
      o->*c.field = n;
      return true;
    }
  }
  return false;
}

}  // namespace

// Fields that no argument names keep what *o already held, so defaults must be in place before the
// call. Parsing stops at the first bad argument.
bool ParseSimulatorOptions(int argc, char** argv, SimulatorOptions* o) {
  // Starts at 1 because argv[0] is by convention the program's name.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    bool is_switch = false;
    for (const auto& s : kSwitches) {
      if (arg == s.name) {
        o->*s.field = true;
        is_switch = true;
      }
    }
    // A switch takes no value, so the next argument is read as an option of its own.
    if (is_switch) continue;
    // The bounds test comes first, so with "--seed" as the last argument nothing past the end is
    // read. `++i` consumes the value: for "--baud 9600 --echo", i goes from 1 to 2 here, and the
    // loop moves on to 3.
    if (i + 1 >= argc || !SetOption(arg, argv[++i], o)) return false;
  }
  return true;
}

// Writes to the stream the caller picks. The text comes in three parts so that the fault names can
// be filled in from kFaults.
void PrintSimulatorUsage(std::FILE* to) {
  // This text is itself the format string, so a percent sign added to it must be doubled. It ends
  // after "one of:" with no line feed, as the names follow on the same line.
  std::fprintf(to,
      "usage: printer-simulator [options]\n"
      "  --sd-dir DIR          folder standing for the SD card (default sd-card)\n"
      "  --log FILE            append every line the board takes to FILE\n"
      "  --stamps FILE         append the link's time and byte counts to FILE at the\n"
      "                        first line, once an SD file is open, and at its M29\n"
      "  --counts FILE         write the resends asked for, the bytes lost in the\n"
      "                        receive ring and the lines taken to FILE at exit\n"
      "  --delay-ms N          wait N ms before every reply\n"
      "  --report-delay-ms N   wait N ms before answering M851 (default 50)\n"
      "  --z-offset V          probe offset reported by M851 (default -1.25)\n"
      "  --echo                send an echo line before every reply\n"
      "  --silent-after N      answer the first N lines, then nothing\n"
      "  --unplug-after N      answer the first N lines, then hang up and exit\n"
      "  --fault-line N        first file line hit by file-line-error (default 1)\n"
      "  --fault NAME          one of:");
  // Each name brings its own leading space, which also separates the first from the colon.
  for (const char* f : kFaults) std::fprintf(to, " %s", f);
  // The opening line feed ends the line of fault names.
  std::fprintf(to,
      "\n"
      "stock open firmware:\n"
      "  --require-line-numbers  refuse plain lines other than M29 while saving,\n"
      "                        which lasts across closes of the port; queue 4\n"
      "                        commands: a line is checked (and refused) when read,\n"
      "                        its \"ok\" sent when it leaves the queue; refuse a\n"
      "                        numbered line that is not the last one + 1, but pass\n"
      "                        over one numbered as either of the last two taken,\n"
      "                        without a word; answer M105 with one line,\n"
      "                        \"ok T:<temperatures>\"; report the probe offset as\n"
      "                        \"  M851 X10.00 Y10.00 Z<v> ; (mm)\"; print a card\n"
      "                        file on M32 (M27 tells how far), cut short by M28,\n"
      "                        whose file gets the print's lines still queued; keep\n"
      "                        the first 4096 bytes it sends while the port is\n"
      "                        closed, reports included, for the next open\n"
      "  --print-line-ms N     each line of an SD print keeps the board busy N ms\n"
      "                        (default 5)\n"
      "  --corrupt-every N     damage numbered line k the first time it comes in\n"
      "                        order when k is a multiple of N, so that it is resent\n"
      "  --clear-rx-on-error   every resend request also empties the receive\n"
      "                        ring, as the firmware's error path does\n"
      "  --stall-after-refusal-ms N  after every refusal it sends (a line's number\n"
      "                        or checksum), read nothing for N ms, as a board busy\n"
      "                        with its card or heaters; the ring fills meanwhile,\n"
      "                        and reports and queued commands go on\n"
      "  --reboot-on-open      on every open of the port: deaf for 1 s, then\n"
      "                        \"start\" and a banner\n"
      "  --auto-report-ms N    a temperature report every N ms, \"T:\" and \" T:\" in\n"
      "                        turn; while the port is closed, lost but for stock\n"
      "                        firmware's\n"
      "  --chatter N           one reply line in N (at random) comes after an\n"
      "                        unprompted \"echo:busy: processing\" or \"wait\"\n"
      "the link (see tools/paced_link.h):\n"
      "  --baud N              pace both directions as an 8N1 serial line at N baud\n"
      "  --usb-latency-ms N    the USB-serial bridge holds the board's bytes until\n"
      "                        N ms after the first one, or until 62 are held\n"
      "  --rx-buffer N         the board's receive ring has N slots (N - 1 bytes);\n"
      "                        bytes arriving while it is full are lost\n"
      "  --line-time-us N      each line written to the SD card keeps the board\n"
      "                        busy N us before its \"ok\"; it reads nothing meanwhile\n"
      "  --corrupt-answers-every N  one line in N that the board sends (every kind,\n"
      "                        counted from its start) reaches the host with one bit\n"
      "                        flipped at a random place, never into or out of its\n"
      "                        line feed, drawn as the firmware peer's relay.py does\n"
      "  --seed S              seed of those draws (default 1): a run is repeatable\n"
      "  --corrupt-command T   the first line the host sends that holds T arrives\n"
      "                        with bit 0 of its last character (before any\n"
      "                        checksum) flipped: plain, it is carried out so\n"
      "                        (\"M851 Z-0.85\" sets -0.84)\n"
      "  --corrupt-reports N   the first N probe offset reports go out with one\n"
      "                        bit of the value's last digit flipped, bit 0, 1, 2\n"
      "                        in turn, so that no two of three agree\n");
}

}  // namespace printer_link
