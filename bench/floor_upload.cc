// Uploads a G-code file to a printer port with the floor loop, for bench/run:
//
//   floor_upload PORT FILE SD_NAME
//
// The file must hold only whole lines; they are sent as they are.
#include <fstream>
#include <iostream>
#include <sstream>

#include "bench/floor_loop.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: floor_upload PORT FILE SD_NAME\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    std::cerr << "floor_upload: cannot read " << argv[2] << "\n";
    return 2;
  }
  printer_link::FloorLoop(argv[1]).Upload(text.str(), argv[3]);
  return 0;
}
