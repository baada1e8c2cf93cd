/*
 * Turns a raw URL query into decoded pairs by cutting first and decoding afterwards, so an escaped
 * separator stays part of its key or value. ParseQuery makes the cuts and hands each half to
 * UnescapeQueryComponent, which is PercentDecode with plus signs read as blanks.
 */
#include "src/query.h"

namespace printer_link {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Makes one pass, so decoded bytes are not decoded again: "%2541" gives "%41". On failure `out`
// keeps what came before the bad escape.
bool PercentDecode(std::string_view in, bool plus_is_blank, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has i + 2 = 2 and size 2 and fails, while "%41"
      // has size 3 and gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

bool UnescapeQueryComponent(std::string_view in, std::string* out) {
  return PercentDecode(in, /*plus_is_blank=*/true, out);
}

QueryValues ParseQuery(std::string_view raw_query) {
  QueryValues values;
  while (!raw_query.empty()) {
    std::size_t end = raw_query.find_first_of("&;");
    std::string_view pair = raw_query.substr(0, end);
    raw_query = end == std::string_view::npos ? std::string_view()
                                              : raw_query.substr(end + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string k, v;
    if (!UnescapeQueryComponent(key, &k) || !UnescapeQueryComponent(value, &v)) {
      continue;
    }
    values.emplace_back(std::move(k), std::move(v));
  }
  return values;
}

}  // namespace printer_link
