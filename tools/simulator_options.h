// The printer simulator's command-line options.
#ifndef PRINTER_LINK_TOOLS_SIMULATOR_OPTIONS_H_
#define PRINTER_LINK_TOOLS_SIMULATOR_OPTIONS_H_

#include <cstdio>
#include <set>
#include <string>

namespace printer_link {

struct SimulatorOptions {
  std::string sd_dir = "sd-card";
  std::string log_path;
  std::string stamps_path;
  std::string counts_path;
  long delay_ms = 0;
  long report_delay_ms = 50;
  std::set<std::string> faults;
  long fault_line = 1;
  bool echo = false;
  long silent_after = -1;
  long unplug_after = -1;
  std::string z_offset = "-1.25";
  bool require_line_numbers = false;
  long corrupt_every = 0;
  long corrupt_answers_every = 0;  // 0: none; else one board line in N
  long seed = 1;                   // of the answers' damage
  std::string corrupt_command;     // damage the first host line holding it
  long corrupt_reports = 0;        // damage the first N offset reports
  long stall_after_refusal_ms = 0;
  bool reboot_on_open = false;
  // The link and the board's pace.
  long baud = 0;            // 0: no pacing
  long usb_latency_ms = 0;  // 0: no bridge timer
  long rx_buffer = 0;       // ring slots; 0: a ring that never fills
  long line_time_us = 0;    // per line written to the SD card
  bool clear_rx_on_error = false;
  long print_line_ms = 5;   // per line of an SD print
  // Lines the board sends on its own.
  long auto_report_ms = 0;  // 0: none
  long chatter = 0;         // 0: none; else one reply line in N
};

// Fills *options from the arguments; false when one is unknown or a value
// does not fit its option.
bool ParseSimulatorOptions(int argc, char** argv, SimulatorOptions* options);

// Writes the usage text to `to`.
void PrintSimulatorUsage(std::FILE* to);

}  // namespace printer_link

#endif  // PRINTER_LINK_TOOLS_SIMULATOR_OPTIONS_H_
