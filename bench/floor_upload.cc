// Uploads a G-code file to a printer port with the floor loop, for bench/run:
//
//   floor_upload PORT FILE SD_NAME [--numbered]
//
// The file must hold only whole lines; they are sent as they are, or with
// --numbered as stock firmware wants them while saving (line numbers and
// checksums, resends honoured).
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>

#include "bench/floor_loop.h"

int main(int argc, char** argv) {
  const bool numbered = argc == 5 && std::string_view(argv[4]) == "--numbered";
  if (argc != 4 && !numbered) {
    std::cerr << "usage: floor_upload PORT FILE SD_NAME [--numbered]\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    std::cerr << "floor_upload: cannot read " << argv[2] << "\n";
    return 2;
  }
  printer_link::FloorLoop floor(argv[1]);
  if (numbered) {
    floor.UploadNumbered(text.str(), argv[3]);
  } else {
    floor.Upload(text.str(), argv[3]);
  }
  return 0;
}
