// PLACEHOLDER: replaced by the G-code preparation work.
#include "transmitter/line_store.h"
#include <string>
#include <vector>
namespace printer_link {
struct LineStore::Rep { std::vector<std::string> lines; };
LineStore::LineStore() : rep_(new Rep) {}
LineStore::~LineStore() = default;
void LineStore::Append(std::string_view line) { rep_->lines.emplace_back(std::string(line) + "\n"); }
std::size_t LineStore::size() const { return rep_->lines.size(); }
std::string_view LineStore::Line(std::size_t i) const { return rep_->lines[i]; }
void LineStore::Clear() { rep_->lines.clear(); }
}  // namespace printer_link
