/*
 * Takes a request target apart into authority, path and query, and turns decoded paths into
 * canonical or percent-escaped text. ParseRequestTarget decodes the path but leaves "." and ".."
 * elements in it. CanonicalPath does no decoding, so it has to run on the decoded path: given
 * "%2E%2E" it would see an ordinary name.
 */
#include "src/url_path.h"

#include <vector>

#include "src/query.h"

namespace printer_link {

namespace {

// Plain ranges, unlike std::isalpha, do not depend on the locale and are defined for negative char
// values.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that stand for themselves in a path: unreserved, sub-delims, ":",
// "@" and "/".
bool IsPathByte(unsigned char c) {
  if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) {
    return true;
  }
  // "%" is not listed, so EscapePath turns an existing "%2F" into "%252F"; the single quote is not
  // listed either and becomes "%27".
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

// The length of a URI scheme followed by "://" at the start of `target`, or
// 0 when there is none.
std::size_t SchemeLength(std::string_view target) {
  if (target.empty() || !IsAlpha(target[0])) return 0;
  std::size_t i = 1;
  while (i < target.size() &&
         (IsAlpha(target[i]) || IsDigit(target[i]) || target[i] == '+' ||
          target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  return target.substr(i, 3) == "://" ? i : 0;
}

}  // namespace

std::string CanonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  // Views into `path`, used as a stack: ".." pops the element before it, and on an empty stack
  // does nothing, so "/../../a" gives "/a".
  std::vector<std::string_view> elements;
  std::size_t pos = 0;
  // With "<=" a path that ends in "/" gets one more pass with an empty element, which is skipped;
  // pos then becomes size + 1 and the loop ends.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(pos, end - pos);
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    pos = end + 1;
  }
  std::string canonical;
  for (std::string_view element : elements) {
    canonical += '/';
    canonical += element;
  }
  // Only a literal trailing "/" is kept: "/a/." and "/a/.." name no
  // directory marker of their own.
  if (canonical.empty() || path.back() == '/') canonical += '/';
  return canonical;
}

std::string EscapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // A negative char shifted right would index before kHex. As unsigned, 0xC3 gives the digits 12
    // and 3, "%C3".
    unsigned char c = static_cast<unsigned char>(ch);
    if (IsPathByte(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool ParseRequestTarget(std::string_view method, std::string_view target,
                        Request* r, std::string* authority) {
  authority->clear();
  // This check comes before `r` is touched. A failure further down leaves `r` partly filled, so
  // its fields count only when the result is true.
  for (char c : target) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  r->target = std::string(target);
  r->path.clear();
  r->raw_query.clear();
  r->has_query = false;
  r->query.clear();

  if (method == "CONNECT") {
    // Authority form: the target is the host and port, with no path.
    if (target.empty() || target[0] == '/') return false;
    *authority = std::string(target);
    return true;
  }
  if (target == "*") return true;

  std::string_view rest = target;
  if (rest.empty() || rest[0] != '/') {
    std::size_t scheme = SchemeLength(rest);
    if (scheme == 0) return false;
    rest.remove_prefix(scheme + 3);
    std::size_t end = rest.find_first_of("/?");
    *authority = std::string(rest.substr(0, end));
    // Without "/" or "?" after the host, substr(npos) would throw, so the rest is set to empty and
    // the path comes out as "", not "/".
    rest = end == std::string_view::npos ? std::string_view()
                                         : rest.substr(end);
  }
  std::size_t question = rest.find('?');
  std::string_view raw_path = rest.substr(0, question);
  if (question != std::string_view::npos) {
    // Tells "/x?" from "/x"; raw_query is empty for both.
    r->has_query = true;
    r->raw_query = std::string(rest.substr(question + 1));
  }
  // The query is split off before decoding, so a "%3F" in the path becomes a "?" there and does
  // not start a query.
  if (!PercentDecode(raw_path, /*plus_is_blank=*/false, &r->path)) return false;
  r->query = ParseQuery(r->raw_query);
  return true;
}

}  // namespace printer_link
