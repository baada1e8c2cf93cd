#include "src/query.h"

#include "src/url_path.h"

namespace printer_link {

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
