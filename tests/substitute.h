// Fills "{key}" placeholders in the texts of test tables, where a value (an
// SD file name, a port path) is known only once the case runs.
#ifndef PRINTER_LINK_TESTS_SUBSTITUTE_H_
#define PRINTER_LINK_TESTS_SUBSTITUTE_H_

#include <string>
#include <string_view>

namespace printer_link {

// `text` with every "{" + key + "}" replaced by `value`.
inline std::string Substitute(std::string text, std::string_view key,
                              std::string_view value) {
  const std::string placeholder = "{" + std::string(key) + "}";
  for (size_t at = 0;
       (at = text.find(placeholder, at)) != std::string::npos;
       at += value.size()) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

}  // namespace printer_link

#endif  // PRINTER_LINK_TESTS_SUBSTITUTE_H_
