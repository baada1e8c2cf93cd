// UTF-8 <-> UTF-16 for the Windows API, which takes and gives wide strings:
// every path and name inside this program is UTF-8.
#ifndef PRINTER_LINK_PLATFORM_WIDE_STRING_WIN32_H_
#define PRINTER_LINK_PLATFORM_WIDE_STRING_WIN32_H_

#include <string>
#include <string_view>

namespace printer_link {

// False when `utf8` is not valid UTF-8 or holds a NUL.
bool Utf8ToWide(std::string_view utf8, std::wstring* wide);

// Invalid UTF-16 (a lone surrogate) becomes U+FFFD.
std::string WideToUtf8(std::wstring_view wide);

}  // namespace printer_link

#endif  // PRINTER_LINK_PLATFORM_WIDE_STRING_WIN32_H_
