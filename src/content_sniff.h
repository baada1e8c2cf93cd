// The Content-Type the server gives a response whose handler set none.
#ifndef PRINTER_LINK_SRC_CONTENT_SNIFF_H_
#define PRINTER_LINK_SRC_CONTENT_SNIFF_H_

#include <string_view>

namespace printer_link {

// Derives a media type from the first bytes of `body`:
// "text/plain; charset=utf-8" for an empty body and for text,
// "text/html; charset=utf-8" for a body that opens like an HTML document,
// "application/octet-stream" for a body with binary bytes.
std::string_view SniffContentType(std::string_view body);

}  // namespace printer_link

#endif  // PRINTER_LINK_SRC_CONTENT_SNIFF_H_
