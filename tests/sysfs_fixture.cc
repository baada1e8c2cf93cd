/*
 * Builds a throwaway tree under /tmp, where adding a tty makes its directory below devices/ and
 * links it from class/tty. The variants differ in the `device` link: computed, taken as given, or
 * absent. Adding a name twice throws, because its symlink already exists.
 */
#include "tests/sysfs_fixture.h"

#include <stdlib.h>

#include <fstream>

namespace printer_link {

namespace fs = std::filesystem;

namespace {
constexpr char kUsbBus[] = "pci0000:00/0000:00:14.0/usb1";
}

SysfsFixture::SysfsFixture() {
  char dir_template[] = "/tmp/sysfs_fixture_XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) std::abort();
  root_ = dir_template;
  fs::create_directories(root_ / "class/tty");
}

SysfsFixture::~SysfsFixture() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void SysfsFixture::AddTty(const std::string& name, const std::string& device) {
  const fs::path tty_dir = root_ / "devices" / device / "tty" / name;
  fs::create_directories(tty_dir);
  // A link's target is resolved from the directory holding the link, hence relative to tty_dir:
  // for device "a/b" it is "../..".
  fs::create_directory_symlink(fs::relative(root_ / "devices" / device, tty_dir),
                               tty_dir / "device");
  fs::create_directory_symlink(fs::relative(tty_dir, root_ / "class/tty"),
                               root_ / "class/tty" / name);
}

void SysfsFixture::AddTtyLinkedTo(const std::string& name,
                                  const fs::path& target) {
  const fs::path tty_dir = root_ / "devices/odd/tty" / name;
  fs::create_directories(tty_dir);
  // The target need not exist; a relative one resolves from tty_dir.
  fs::create_directory_symlink(target, tty_dir / "device");
  fs::create_directory_symlink(tty_dir, root_ / "class/tty" / name);
}

void SysfsFixture::AddVirtualTty(const std::string& name) {
  const fs::path tty_dir = root_ / "devices/virtual/tty" / name;
  fs::create_directories(tty_dir);
  fs::create_directory_symlink(tty_dir, root_ / "class/tty" / name);
}

void SysfsFixture::AddUsbTty(const std::string& name, const std::string& usb_port,
                             const std::string& vendor_file) {
  const std::string usb_device = std::string(kUsbBus) + "/" + usb_port;
  // Port "1-2" puts the tty under .../usb1/1-2/1-2:1.0, while idVendor lands one level higher, in
  // 1-2.
  AddTty(name, usb_device + "/" + usb_port + ":1.0");
  WriteFile("devices/" + usb_device + "/idVendor", vendor_file);
}

void SysfsFixture::WriteFile(const std::string& relative,
                             const std::string& content) {
  fs::create_directories((root_ / relative).parent_path());
  std::ofstream(root_ / relative, std::ios::binary) << content;
}

}  // namespace printer_link
