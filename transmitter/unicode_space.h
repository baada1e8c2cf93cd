// Trimming of Unicode white space from UTF-8 text that may not be valid.
#ifndef PRINTER_LINK_TRANSMITTER_UNICODE_SPACE_H_
#define PRINTER_LINK_TRANSMITTER_UNICODE_SPACE_H_

#include <string_view>

namespace printer_link {

// `text` without the characters of the Unicode White_Space property at either
// end, the text read as UTF-8. A byte that is not part of a valid UTF-8
// sequence is never white space, so trimming stops at it.
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_UNICODE_SPACE_H_
