/*
 * Checks the trimming from three sides: characters that must go, characters that must stay, and
 * malformed bytes that must stop it. The first two tests build their input from code points
 * through one small encoder, while the third spells out raw bytes, since the encoder cannot
 * produce broken sequences.
 */
#include "transmitter/unicode_space.h"

#include <string>

#include "gtest/gtest.h"

namespace printer_link {
namespace {

// Holds for code points up to U+FFFF only, as there is no four-byte branch. U+1680 gives 0xE1 0x9A
// 0x80.
std::string Utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

TEST(TrimUnicodeSpaceTest, TrimsEveryWhiteSpaceCharacter) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,
                             0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                             0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                             0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                             0x3000};
  for (char32_t c : spaces) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    const std::string s = Utf8(c);
    // Doubled ends need repeated trimming; the single one inside must survive.
    EXPECT_EQ(TrimUnicodeSpace(s + s + "G1" + s + "X" + s + s), "G1" + s + "X");
    // The front pass empties this text, so the back pass must cope with nothing left.
    EXPECT_EQ(TrimUnicodeSpace(s), "");
  }
}

TEST(TrimUnicodeSpaceTest, KeepsNeighboursOfWhiteSpace) {
  const char32_t others[] = {0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,
                             0x9F,   0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF,
                             0x200B, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E,
                             0x2060, 0x2FFF, 0x3001, 0xFEFF};
  for (char32_t c : others) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    const std::string s = Utf8(c);
    // The outer blanks must go, which shows that trimming reached the character and stopped there.
    EXPECT_EQ(TrimUnicodeSpace(" " + s + "G1" + s + " "), s + "G1" + s);
  }
}

TEST(TrimUnicodeSpaceTest, InvalidBytesAreNeverWhiteSpace) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // G is no hex digit, so it ends the escape before it.
  const Case cases[] = {
      {"\x85G1\xA0", "\x85G1\xA0"},              // lone continuation bytes
      {"\xC2G1\xC2", "\xC2G1\xC2"},              // lead bytes without tail
      {"\xE3\x80G1\xE3\x80", "\xE3\x80G1\xE3\x80"},  // cut-off U+3000
      {"\xC0\xA0G1\xC1\x85", "\xC0\xA0G1\xC1\x85"},  // over-long forms
      {"\xE0\x80\xA0G1", "\xE0\x80\xA0G1"},       // over-long blank
      {"\xFF \xC2\xA0", "\xFF"},                   // trimming stops at it
      {"G1\xE2\xC2\xA0", "G1\xE2"},                // cut lead, then U+00A0
      {" \t\xFE", "\xFE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimUnicodeSpace(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace printer_link
