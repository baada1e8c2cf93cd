/*
 * Each conversion calls the Windows function twice: first to measure the result, then to fill a
 * buffer of that size.
 */
#include "platform/wide_string_win32.h"

#include <windows.h>

namespace printer_link {

bool Utf8ToWide(std::string_view utf8, std::wstring* wide) {
  wide->clear();
  if (utf8.find('\0') != std::string_view::npos) return false;
  // MultiByteToWideChar fails on a length of zero, so empty input has to succeed here.
  if (utf8.empty()) return true;
  const int length = static_cast<int>(utf8.size());
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                              length, nullptr, 0);
  if (n <= 0) return false;
  // With an explicit length no terminating NUL is counted: the three bytes E2 82 AC give n = 1.
  wide->resize(static_cast<std::size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                             length, wide->data(), n) == n;
}

std::string WideToUtf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length = static_cast<int>(wide.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return {};
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, utf8.data(), n, nullptr,
                      nullptr);
  return utf8;
}

}  // namespace printer_link
