#include "src/content_sniff.h"

#include <algorithm>
#include <cctype>

namespace printer_link {

namespace {

// Only this much of the body is looked at, so the cost does not grow with it.
constexpr std::size_t kSniffLength = 512;

// True when `data` starts with `tag` (ASCII case-insensitive) and the tag
// ends there: a blank, ">" or the end of the data follows.
bool StartsWithTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(data[i])) != tag[i]) return false;
  }
  if (data.size() == tag.size()) return true;
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

bool LooksLikeHtml(std::string_view data) {
  std::size_t start = 0;
  while (start < data.size() &&
         (data[start] == ' ' || data[start] == '\t' || data[start] == '\n' ||
          data[start] == '\r' || data[start] == '\f')) {
    ++start;
  }
  data.remove_prefix(start);
  static constexpr std::string_view kTags[] = {
      "<!doctype html", "<html", "<head", "<body", "<title", "<p",
      "<a",             "<br",   "<div",  "<table", "<script", "<!--"};
  for (std::string_view tag : kTags) {
    if (tag == "<!--" ? data.substr(0, 4) == tag : StartsWithTag(data, tag)) {
      return true;
    }
  }
  return false;
}

// Control bytes that never occur in text; tab, line feed, form feed,
// carriage return and escape do.
bool IsBinaryByte(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r' &&
          c != 0x1b) ||
         c == 0x7f;
}

}  // namespace

std::string_view SniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, std::min(body.size(), kSniffLength));
  if (LooksLikeHtml(head)) return "text/html; charset=utf-8";
  for (char c : head) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace printer_link
