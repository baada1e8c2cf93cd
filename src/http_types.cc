/*
 * Looks up decoded query values and gathers a handler's answer in memory. Query keys must match
 * byte for byte, header names match whatever their ASCII case, and both lookups scan in order and
 * stop at the first match.
 */
#include "src/http_types.h"

namespace printer_link {

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string Request::QueryValue(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::string();
}

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers_) {
    if (EqualsIgnoreCase(k, name)) {
      v = std::string(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::string(value));
}

void ResponseWriter::WriteHeader(int status) {
  // Zero means not yet set, so WriteHeader(0) leaves the next call free to set the status.
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view bytes) { body_.append(bytes); }

// The pointer aims into headers_, so adding a header with SetHeader can leave it dangling.
const std::string* ResponseWriter::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (EqualsIgnoreCase(k, name)) return &v;
  }
  return nullptr;
}

}  // namespace printer_link
