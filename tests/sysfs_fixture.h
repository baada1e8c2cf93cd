// A small sysfs tree in a temporary directory for port-listing tests, laid
// out as the kernel does it: class/tty/<name> links to the tty's directory
// under devices/, whose `device` link points at the device of the port.
#ifndef PRINTER_LINK_TESTS_SYSFS_FIXTURE_H_
#define PRINTER_LINK_TESTS_SYSFS_FIXTURE_H_

#include <filesystem>
#include <string>

namespace printer_link {

class SysfsFixture {
 public:
  SysfsFixture();   // an empty class/tty
  ~SysfsFixture();  // removes the tree

  SysfsFixture(const SysfsFixture&) = delete;
  SysfsFixture& operator=(const SysfsFixture&) = delete;

  std::string root() const { return root_.string(); }
  std::filesystem::path path(const std::string& relative) const {
    return root_ / relative;
  }

  // A tty whose device directory is devices/<device>.
  void AddTty(const std::string& name, const std::string& device);

  // A tty whose `device` link points at `target` exactly as given.
  void AddTtyLinkedTo(const std::string& name, const std::filesystem::path& target);

  // A tty with no device link, like tty0 or ptmx.
  void AddVirtualTty(const std::string& name);

  // A USB serial board: the tty under interface <usb_port>:1.0 of USB device
  // <usb_port>, which gets idVendor `vendor_file` (written as given).
  void AddUsbTty(const std::string& name, const std::string& usb_port,
                 const std::string& vendor_file);

  // Writes `content` to the file <root>/<relative>, making its folders.
  void WriteFile(const std::string& relative, const std::string& content);

 private:
  std::filesystem::path root_;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_TESTS_SYSFS_FIXTURE_H_
