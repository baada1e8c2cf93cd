// Percent-decoding of URL components, and splitting a URL query into
// decoded key/value pairs.
#ifndef PRINTER_LINK_SRC_QUERY_H_
#define PRINTER_LINK_SRC_QUERY_H_

#include <string>
#include <string_view>

#include "src/http_types.h"

namespace printer_link {

// Replaces each "%" and two hexadecimal digits by that byte, and "+" by a
// blank when `plus_is_blank`. False on a malformed "%" escape.
bool PercentDecode(std::string_view in, bool plus_is_blank, std::string* out);

// Decodes one form-encoded component: "+" becomes a blank and "%" with two
// hexadecimal digits becomes that byte. False on a malformed "%" escape.
bool UnescapeQueryComponent(std::string_view in, std::string* out);

// Splits `raw_query` into pairs at every "&" and ";", skips empty pairs,
// splits each at its first "=" (no "=" gives an empty value) and decodes both
// parts. A pair with a malformed escape in either part is dropped.
QueryValues ParseQuery(std::string_view raw_query);

}  // namespace printer_link

#endif  // PRINTER_LINK_SRC_QUERY_H_
