/*
 * Checks percent-decoding alone, then query splitting, then the lookup in Request on a query that
 * ParseQuery produced. The splitting table compares complete pair lists, so order, empty values
 * and dropped pairs all count.
 */
#include "src/query.h"

#include <gtest/gtest.h>

#include <string>

namespace printer_link {
namespace {

TEST(PercentDecodeTest, PlusOnlyBecomesBlankInForms) {
  std::string out;
  ASSERT_TRUE(PercentDecode("/a+b%20c%2f", false, &out));
  EXPECT_EQ(out, "/a+b c/");
  ASSERT_TRUE(PercentDecode("a+b", true, &out));
  EXPECT_EQ(out, "a b");
  // An escape fails when too few characters follow the sign or when they are not hexadecimal
  // digits. "%%41" fails because the second "%" is read as a digit, not as the start of a new
  // escape.
  for (const char* bad : {"%", "%1", "%g0", "a%zzb", "%%41"}) {
    EXPECT_FALSE(PercentDecode(bad, false, &out)) << bad;
  }
}

struct QueryCase {
  const char* raw;
  QueryValues want;
};

TEST(ParseQueryTest, SplitsDecodesAndDropsMalformedPairs) {
  // The "%00" row builds its expected text by length, since a "\0" literal would convert to an
  // empty string.
  const QueryCase cases[] = {
      {"", {}},
      {"filepath=a;b", {{"filepath", "a"}, {"b", ""}}},
      {"filepath=a%3Bb", {{"filepath", "a;b"}}},
      {"filepath=C:%5Cg+code%2Bx.gcode",
       {{"filepath", "C:\\g code+x.gcode"}}},
      {"a=1&&;b=2&", {{"a", "1"}, {"b", "2"}}},
      {"k=x=y", {{"k", "x=y"}}},
      {"=v", {{"", "v"}}},
      {"a+b%20c=d", {{"a b c", "d"}}},
      // A malformed escape drops its pair only, whether in key or value.
      {"portname=%zz&x=1", {{"x", "1"}}},
      {"port%G1name=COM3&x=1", {{"x", "1"}}},
      {"a=%4", {}},
      {"a=%", {}},
      {"a=50%&b=%41", {{"b", "A"}}},
      {"a=%00", {{"a", std::string(1, '\0')}}},
      {"a=%e2%82%AC", {{"a", "\xe2\x82\xac"}}},
  };
  for (const QueryCase& c : cases) {
    EXPECT_EQ(ParseQuery(c.raw), c.want) << c.raw;
  }
}

TEST(QueryValueTest, FirstValueWinsAndKeysAreCaseSensitive) {
  Request r;
  r.query = ParseQuery("offsetValue=-1.5&offsetValue=2&portname=%zz&OffsetValue=9");
  EXPECT_EQ(r.QueryValue("offsetValue"), "-1.5");
  EXPECT_EQ(r.QueryValue("OffsetValue"), "9");
  EXPECT_EQ(r.QueryValue("offsetvalue"), "");
  EXPECT_EQ(r.QueryValue("portname"), "");  // dropped for its bad escape
}

}  // namespace
}  // namespace printer_link
