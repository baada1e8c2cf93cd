// A scripted printer for tests: a pseudo-terminal whose far side the test
// drives line by line. The code under test opens Path() like a serial port.
#ifndef PRINTER_LINK_TESTS_PTY_PEER_H_
#define PRINTER_LINK_TESTS_PTY_PEER_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace printer_link {

class PtyPeer {
 public:
  // Creates the pseudo-terminal in raw mode. The peer keeps only the master
  // side, so the slave is free for the code under test to open exclusively.
  PtyPeer();
  ~PtyPeer();  // unplugs if still plugged

  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  // The slave device path, such as /dev/pts/7.
  const std::string& Path() const { return path_; }

  // The next line the code under test wrote, line feed included, or nothing
  // when none arrived within `timeout`. Survives the slave side being closed
  // and opened again between reads.
  std::optional<std::string> ReadLine(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends `bytes` to the code under test as the printer would.
  void Write(std::string_view bytes);

  // Closes the master side, as if the printer's cable were pulled: reads of
  // the code under test fail from now on.
  void Unplug();

 private:
  int master_ = -1;
  std::string path_;
  std::string pending_;  // bytes received after the last returned line
};

}  // namespace printer_link

#endif  // PRINTER_LINK_TESTS_PTY_PEER_H_
