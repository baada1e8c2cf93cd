/*
 * Drives the router with requests built by the real target parser, so decoding and query splitting
 * are tested together with routing. The fixture's handlers write their own path or "catch-all",
 * which lets a body comparison show which one ran. Two further tests work without the fixture: a
 * router that has no "/" entry, and the service's own catch-all handler called directly.
 */
#include "src/router.h"

#include <gtest/gtest.h>

#include "src/handlers.h"
#include "src/url_path.h"

namespace printer_link {
namespace {

// A router with the service's seven paths, each handler answering with its
// own name so that tests see which one ran.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router_.Handle("/", Named("catch-all"));
    for (const char* path :
         {"/getavailableprinters", "/usbtransferfile", "/stopserver",
          "/cancelfiletransfer", "/updateoffsetvalue", "/getoffsetvalue"}) {
      router_.Handle(path, Named(path));
    }
  }

  // The lambda keeps its own copy of `name`, as the parameter is gone when the handler runs.
  static Handler Named(std::string name) {
    return [name](ResponseWriter& w, const Request&) { w.Write(name); };
  }

  // Parses `target` as the request line would give it, then fills in the method and version before
  // routing. The parsed authority is dropped, since the router does not take it. `version` is 11
  // for HTTP/1.1 and 10 for HTTP/1.0.
  ResponseWriter Serve(const char* method, const char* target,
                       unsigned version = 11) {
    Request r;
    std::string authority;
    EXPECT_TRUE(ParseRequestTarget(method, target, &r, &authority)) << target;
    r.method = method;
    r.version = version;
    ResponseWriter w;
    router_.ServeHTTP(w, r);
    return w;
  }

  Router router_;
};

// A trailing slash, another letter case, an extra segment or a missing letter is enough to miss a
// route and land in the catch-all. "/get%61vailableprinters" still matches, because %61 is "a" and
// the path is decoded before it is compared.
TEST_F(RouterTest, ExactCaseSensitivePathsElseCatchAll) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "catch-all"},
      {"/getavailableprinters", "/getavailableprinters"},
      {"/getoffsetvalue?printername=COM3", "/getoffsetvalue"},
      {"/stopserver", "/stopserver"},
      {"/stopserver/", "catch-all"},
      {"/StopServer", "catch-all"},
      {"/getoffsetvalue/x", "catch-all"},
      {"/getoffsetvalu", "catch-all"},
      {"/get%61vailableprinters", "/getavailableprinters"},  // decoded first
      {"/nothing/here", "catch-all"},
  };
  for (const auto& [target, want] : cases) {
    ResponseWriter w = Serve("GET", target);
    EXPECT_EQ(w.status(), 200) << target;
    EXPECT_EQ(w.body(), want) << target;
  }
}

// The router does not look at the method when it picks a handler, so even an invented one such as
// "BREW" gets through.
TEST_F(RouterTest, EveryMethodRunsTheSameHandler) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH",
                             "OPTIONS", "BREW"}) {
    EXPECT_EQ(Serve(method, "/cancelfiletransfer").body(),
              "/cancelfiletransfer")
        << method;
  }
}

struct RedirectCase {
  const char* method;
  const char* target;
  const char* location;
};

// An encoded slash counts as a separator here: "/a%2F..%2Fcancelfiletransfer" decodes to
// "/a/../cancelfiletransfer" and so redirects. The path is escaped again for the Location ("%3F"
// stays "%3F" and does not start a query), while the query is passed on byte for byte.
TEST_F(RouterTest, NonCanonicalPathsRedirectKeepingTheQuery) {
  const RedirectCase cases[] = {
      {"GET", "//getavailableprinters", "/getavailableprinters"},
      {"GET", "/x/../getoffsetvalue?printername=COM%203&a=b",
       "/getoffsetvalue?printername=COM%203&a=b"},
      {"POST", "/./stopserver", "/stopserver"},
      {"GET", "/a/b/../", "/a/"},
      {"GET", "/a%2F..%2Fcancelfiletransfer", "/cancelfiletransfer"},
      {"GET", "//a%20b%3Fc", "/a%20b%3Fc"},
      {"GET", "//x?", "/x"},
      {"HEAD", "http://localhost:8000", "/"},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    ResponseWriter w = Serve(c.method, c.target);
    EXPECT_EQ(w.status(), 301);
    ASSERT_NE(w.Header("Location"), nullptr);
    EXPECT_EQ(*w.Header("Location"), c.location);
    if (std::string(c.method) == "GET") {
      std::string href = c.location;
      // Resuming at `at + 1` steps past the "&" that begins the inserted "&amp;"; resuming at `at`
      // would find it again and never end.
      for (std::size_t at = href.find('&'); at != std::string::npos;
           at = href.find('&', at + 1)) {
        href.replace(at, 1, "&amp;");
      }
      EXPECT_NE(w.body().find("href=\"" + href + "\""), std::string::npos)
          << w.body();
      EXPECT_EQ(*w.Header("Content-Type"), "text/html; charset=utf-8");
    } else {
      EXPECT_EQ(w.body(), "");
    }
  }
}

// The header carries the query raw, while the link in the body carries it escaped; unescaped, the
// quote in the query would end the href attribute early.
TEST_F(RouterTest, RedirectNoteEscapesTheLocation) {
  ResponseWriter w = Serve("GET", "//x?a=\"<b>&c='d'");
  EXPECT_EQ(*w.Header("Location"), "/x?a=\"<b>&c='d'");
  EXPECT_NE(w.body().find("href=\"/x?a=&#34;&lt;b&gt;&amp;c=&#39;d&#39;\""),
            std::string::npos)
      << w.body();
}

// Only the HTTP/1.1 answer carries "Connection: close"; the HTTP/1.0 one has no Connection header
// at all.
TEST_F(RouterTest, AsteriskTargetIsBadRequest) {
  ResponseWriter w11 = Serve("OPTIONS", "*", 11);
  EXPECT_EQ(w11.status(), 400);
  ASSERT_NE(w11.Header("Connection"), nullptr);
  EXPECT_EQ(*w11.Header("Connection"), "close");
  EXPECT_EQ(w11.body(), "");

  ResponseWriter w10 = Serve("OPTIONS", "*", 10);
  EXPECT_EQ(w10.status(), 400);
  EXPECT_EQ(w10.Header("Connection"), nullptr);
}

// A CONNECT request skips the canonical path check and goes straight to the route scan, where
// nothing but "/" fits.
TEST_F(RouterTest, ConnectIsNotRedirected) {
  ResponseWriter w = Serve("CONNECT", "localhost:8000");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "catch-all");
}

TEST(RouterWithoutCatchAllTest, UnmatchedPathIsNotFound) {
  Router router;
  router.Handle("/only", [](ResponseWriter& w, const Request&) { w.Write("x"); });
  Request r;
  std::string authority;
  ASSERT_TRUE(ParseRequestTarget("GET", "/other", &r, &authority));
  ResponseWriter w;
  router.ServeHTTP(w, r);
  EXPECT_EQ(w.status(), 404);
}

TEST(CatchAllHandlerTest, AnswersNotFoundWithItsText) {
  ResponseWriter w;
  CatchAllHandler(w, Request{});
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "There's nothing here.");
  EXPECT_TRUE(w.headers().empty());
}

}  // namespace
}  // namespace printer_link
