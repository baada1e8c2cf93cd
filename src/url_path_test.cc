/*
 * Tables of inputs and wanted results for canonical paths, escaping and request targets. Parsing
 * and canonicalising are checked apart: "//getavailableprinters" keeps both slashes when parsed,
 * and CanonicalPath is what merges them.
 */
#include "src/url_path.h"

#include <gtest/gtest.h>

namespace printer_link {
namespace {

TEST(CanonicalPathTest, Table) {
  // Only elements that are exactly "." or ".." are special, so "..." and "..b" stay as names.
  // "/a/b/../" loses "b" but keeps its trailing "/", whereas "/a/." ends in a dot and gives "/a".
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"getoffsetvalue", "/getoffsetvalue"},
      {"//getavailableprinters", "/getavailableprinters"},
      {"/a///b", "/a/b"},
      {"/x/../getoffsetvalue", "/getoffsetvalue"},
      {"/./a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/a/b/../", "/a/"},
      {"/../../a", "/a"},
      {"/..", "/"},
      {"/a/b/", "/a/b/"},
      {"/stopserver/", "/stopserver/"},
      {"/a//", "/a/"},
      {"/.../a", "/.../a"},
      {"/a/..b/c", "/a/..b/c"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CanonicalPath(in), want) << in;
  }
}

TEST(EscapePathTest, EncodesWhatCannotStandInAPath) {
  // The single quote is the one byte of this input that gets escaped.
  EXPECT_EQ(EscapePath("/a-b_c.d~e/f:g@h!$&'()*+,;="),
            "/a-b_c.d~e/f:g@h!$&%27()*+,;=");
  // Escaping works byte by byte, so the two bytes of "é" become two escapes, with upper-case
  // digits.
  EXPECT_EQ(EscapePath("/a b%c?d#e\"<>\r\n\x01\xc3\xa9"),
            "/a%20b%25c%3Fd%23e%22%3C%3E%0D%0A%01%C3%A9");
}

struct TargetCase {
  const char* method;
  const char* target;
  // When false, the fields after it are not compared, since a failed parse may leave the request
  // partly filled.
  bool ok;
  const char* path;
  const char* raw_query;
  bool has_query;
  const char* authority;
};

TEST(ParseRequestTargetTest, Table) {
  // A "?" with nothing after it still sets has_query, and only the first "?" splits, so "/a?b?c"
  // has the query "b?c". An absolute target without a path gives an empty path.
  const TargetCase cases[] = {
      {"GET", "/getoffsetvalue?printername=COM3", true, "/getoffsetvalue",
       "printername=COM3", true, ""},
      {"GET", "/a%20b?", true, "/a b", "", true, ""},
      {"GET", "/x", true, "/x", "", false, ""},
      {"GET", "//getavailableprinters", true, "//getavailableprinters", "",
       false, ""},
      {"GET", "/a?b?c", true, "/a", "b?c", true, ""},
      {"GET", "http://localhost:8000/p?q=1", true, "/p", "q=1", true,
       "localhost:8000"},
      {"GET", "http://localhost:8000", true, "", "", false, "localhost:8000"},
      {"GET", "HTTP://127.0.0.1?x", true, "", "x", true, "127.0.0.1"},
      {"OPTIONS", "*", true, "", "", false, ""},
      {"CONNECT", "localhost:8000", true, "", "", false, "localhost:8000"},
      // Malformed: a bad escape in the path (the query is decoded later,
      // pair by pair), a relative target, a control byte.
      {"GET", "/%zz", false, "", "", false, ""},
      {"GET", "/a%2", false, "", "", false, ""},
      {"GET", "getoffsetvalue", false, "", "", false, ""},
      {"GET", "/a\x7f", false, "", "", false, ""},
      {"CONNECT", "/x", false, "", "", false, ""},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request r;
    // Starts with other text to show that the parser clears it when the target names no host.
    std::string authority = "stale";
    bool ok = ParseRequestTarget(c.method, c.target, &r, &authority);
    ASSERT_EQ(ok, c.ok);
    if (!ok) continue;
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.raw_query, c.raw_query);
    EXPECT_EQ(r.has_query, c.has_query);
    EXPECT_EQ(authority, c.authority);
  }
}

TEST(ParseRequestTargetTest, DecodesTheQueryIntoPairs) {
  Request r;
  std::string authority;
  ASSERT_TRUE(ParseRequestTarget(
      "GET", "/usbtransferfile?filepath=a%3Bb&portname=%2Fdev%2FttyACM0;x",
      &r, &authority));
  // The query is cut into pairs before its values are decoded: the "%3B" ends up as a ";" inside
  // filepath, while the bare ";" separates "x" as the third pair.
  EXPECT_EQ(r.QueryValue("filepath"), "a;b");
  EXPECT_EQ(r.QueryValue("portname"), "/dev/ttyACM0");
  EXPECT_EQ(r.query.size(), 3u);
}

}  // namespace
}  // namespace printer_link
