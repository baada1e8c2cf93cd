// Request targets taken apart, and the canonical form of a path; the
// decoding itself is query.h's.
#ifndef PRINTER_LINK_SRC_URL_PATH_H_
#define PRINTER_LINK_SRC_URL_PATH_H_

#include <string>
#include <string_view>

#include "src/http_types.h"

namespace printer_link {

// The canonical form of a decoded path: a leading "/" added, runs of "/"
// made one, "." elements removed, each ".." removed with the element before
// it (never above the root); a trailing "/" stays. "" gives "/".
std::string CanonicalPath(std::string_view path);

// `path` with every byte that may not stand in a URL path (blanks, controls,
// non-ASCII, "%", "?", "#", quotes, ...) percent-encoded, so that a decoded
// path can go back into a header.
std::string EscapePath(std::string_view path);

// Fills the target-derived fields of `r` (target, path, raw_query,
// has_query, query) from a request-target in origin form ("/p?q"), absolute
// form ("http://host/p?q"), authority form (CONNECT only) or "*". Sets
// `*authority` to the host of an absolute or authority form, else clears
// it. False when the target is malformed: a control byte, a bad "%" escape
// in the path, or a form the method may not use.
bool ParseRequestTarget(std::string_view method, std::string_view target,
                        Request* r, std::string* authority);

}  // namespace printer_link

#endif  // PRINTER_LINK_SRC_URL_PATH_H_
