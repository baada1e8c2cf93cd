#include "transmitter/json_writer.h"

#include "gtest/gtest.h"

namespace printer_link {
namespace {

TEST(JsonWriterTest, EscapesStrings) {
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"COM3", R"("COM3")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"ok\r\n\t", R"("ok\r\n\t")"},
      {std::string("\0\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href=\"x\">&amp;</a>",
       R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f /'", "\"\x7f /'\""},  // DEL, slash and apostrophe stay
      // Valid UTF-8 passes unchanged: 2, 3 and 4 bytes, the line separators,
      // the highest code point.
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8", "\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      // One replacement per byte that is not part of valid UTF-8.
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},                       // lone continuation
      {"\xc3", R"("\ufffd")"},                           // cut short at the end
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},               // cut short mid-text
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                 // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},       // overlong, 3 bytes
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong, 4 bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},       // surrogate D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xc3\xa9\xa9", "\"\xc3\xa9\\ufffd\""},           // one extra continuation
      {"\xe2\x82<", R"("\ufffd\ufffd\u003c")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonString(c.text), c.json) << c.text;
  }
}

TEST(JsonWriterTest, WritesCompactArrays) {
  EXPECT_EQ(JsonStringArray({}), "[]");
  EXPECT_EQ(JsonStringArray({"PE0"}), R"(["PE0"])");
  EXPECT_EQ(JsonStringArray({"/dev/ttyACM0", "a&b", ""}),
            R"(["/dev/ttyACM0","a\u0026b",""])");
}

}  // namespace
}  // namespace printer_link
