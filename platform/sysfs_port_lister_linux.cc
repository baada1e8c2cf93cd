#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/sysfs_port_lister.h"

namespace printer_link {

namespace {

bool RealPath(const std::string& path, std::string* resolved) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return false;
  resolved->assign(r);
  ::free(r);
  return true;
}

enum class FileRead { kOk, kMissing, kFailed };

FileRead ReadSmallFile(const std::string& path, std::string* content) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? FileRead::kMissing : FileRead::kFailed;
  content->clear();
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return FileRead::kFailed;
    }
  }
  ::close(fd);
  return FileRead::kOk;
}

// Fills the USB part of *port from the nearest ancestor of `device_dir`
// (inside `root`) that holds idVendor. False when that file cannot be read.
bool FindUsbVendor(const std::string& root, std::string device_dir,
                   PortInfo* port) {
  while (device_dir.size() > root.size() &&
         device_dir.compare(0, root.size(), root) == 0 &&
         device_dir[root.size()] == '/') {
    std::string vendor;
    switch (ReadSmallFile(device_dir + "/idVendor", &vendor)) {
      case FileRead::kOk:
        if (!vendor.empty() && vendor.back() == '\n') vendor.pop_back();
        port->is_usb = true;
        port->vendor_id = vendor;
        return true;
      case FileRead::kFailed:
        return false;
      case FileRead::kMissing:
        break;
    }
    device_dir.resize(device_dir.rfind('/'));
  }
  return true;  // not on USB
}

}  // namespace

SysfsPortLister::SysfsPortLister(std::string sysfs_root)
    : root_(std::move(sysfs_root)) {}

bool SysfsPortLister::List(std::vector<PortInfo>* ports) {
  ports->clear();
  std::string root;
  if (!RealPath(root_, &root)) return false;
  if (root == "/") root.clear();  // so that "root/" prefixes still work
  const std::string class_dir = root + "/class/tty";
  DIR* dir = ::opendir(class_dir.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> names;
  // readdir() answers null both at the end and on failure; only errno tells
  // them apart, and a partial list must not pass for the whole one.
  int read_error = 0;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      read_error = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (read_error != 0) return false;
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    // Virtual terminals and pseudo-terminals have no device behind them.
    std::string device_dir;
    if (!RealPath(class_dir + "/" + name + "/device", &device_dir)) continue;
    PortInfo port;
    port.name = "/dev/" + name;
    if (!FindUsbVendor(root, device_dir, &port)) continue;
    ports->push_back(std::move(port));
  }
  return true;
}

std::unique_ptr<PortLister> NewSystemPortLister() {
  return std::make_unique<SysfsPortLister>("/sys");
}

}  // namespace printer_link
