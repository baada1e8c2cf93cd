/*
 * Opens disk files by UTF-8 path and hands them out as C streams, and reads the physical memory
 * size. Type and size are checked on the open handle, so they describe the very file that is read.
 * Ownership passes from handle to descriptor to stream, and each failure closes only the current
 * owner.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/regular_file.h"
#include "platform/wide_string_win32.h"

namespace printer_link {

std::FILE* OpenRegularFile(const std::string& path, std::uint64_t max_bytes,
                           std::uint64_t* size) {
  std::wstring wide;
  if (path.empty() || !Utf8ToWide(path, &wide)) return nullptr;
  // Sharing writes lets a file open that another program is still appending to.
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  // Disk files only: pipes, consoles and COM ports are refused, and
  // directories cannot be opened this way at all.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      ((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow) >
          max_bytes) {
    CloseHandle(handle);
    return nullptr;
  }
  if (size != nullptr) {
    *size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                           _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "rb");
  // The descriptor owns the handle by now, so _close releases both.
  if (file == nullptr) _close(fd);
  return file;
}

std::uint64_t PhysicalMemoryBytes() {
  MEMORYSTATUSEX status{};
  // The call fails unless the structure's size is set beforehand.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

}  // namespace printer_link
