#include "src/content_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace printer_link {
namespace {

TEST(SniffContentTypeTest, Table) {
  const std::string text = "text/plain; charset=utf-8";
  const std::string html = "text/html; charset=utf-8";
  const std::string binary = "application/octet-stream";
  const std::pair<std::string, std::string> cases[] = {
      {"", text},
      {"There's nothing here.", text},
      {"[\"COM3\"]\n", text},
      {"{\"ZValue\":\"<b>\"}\n", text},
      {"line\r\n\tindented\f\x1b[0m", text},
      {"caf\xc3\xa9", text},
      {"<!DOCTYPE html><html>", html},
      {"\n  <HTML>", html},
      {"<a href=\"/x\">Moved</a>.\n", html},
      {"<p>", html},
      {"<pre>", text},  // "<p" must end as a tag
      {std::string("ab\0cd", 5), binary},
      {"\x01\x02", binary},
      // Only the head of a long body is looked at.
      {std::string(600, 'a') + '\0', text},
  };
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(SniffContentType(body), want) << body;
  }
}

}  // namespace
}  // namespace printer_link
