// GET /: the console page as the server sends it.
#include "http/server_status_page.h"
#include "http_test_support.h"

using namespace httptest;

namespace status_page_test {

TEST(StatusPage, InsertionsAndHeaders) {
    // The version holds five characters that are special in HTML, so an unescaped insertion in the
    // title or the version label would break a check below.
    const std::string page = http::renderStatusPage("1.2<b>&'\"", false, 4321);
    EXPECT_NE(page.find("<title>vantor 1.2&lt;b&gt;&amp;&#39;&quot;</title>"), std::string::npos);
    EXPECT_NE(page.find("v1.2&lt;b&gt;&amp;&#39;&quot;</div>"), std::string::npos);
    EXPECT_NE(page.find("curl http://localhost:4321/v1/chat/completions"), std::string::npos);
    EXPECT_EQ(page.find("@@"), std::string::npos);  // every insertion point filled
    EXPECT_EQ(page.find("id=\"metrics-panel\""), std::string::npos);
    // The second argument alone decides whether the panel's markup is present, hence one render
    // for each value.
    EXPECT_NE(http::renderStatusPage("1", true, 1).find("id=\"metrics-panel\""), std::string::npos);
    // A version that looks like an insertion point is text like any other.
    EXPECT_NE(http::renderStatusPage("@@PORT@@", false, 9).find("<title>vantor @@PORT@@</title>"), std::string::npos);

    FakeBackend backend;
    http::ServeConfig cfg;
    cfg.backend = &backend;
    cfg.version = "9.9";
    TestServer srv(cfg);
    Response r = call(srv.port(), "GET", "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    // The body has to equal a direct render byte for byte. The port is known only once the server
    // runs, so the expected page is rendered with srv.port().
    EXPECT_EQ(r.body, http::renderStatusPage("9.9", false, srv.port()));
}

TEST(StatusPage, NeedsTheKeyWhenOneIsSet) {
    FakeBackend backend;
    http::ServeConfig cfg;
    cfg.backend = &backend;
    cfg.apiKey = "k3y";
    TestServer srv(cfg);
    Response refused = call(srv.port(), "GET", "/");
    EXPECT_EQ(refused.status, 401);
    // A browser prompts for credentials only when the 401 carries this challenge.
    EXPECT_NE(refused.head.find("WWW-Authenticate: Basic realm=\"vantor\""), std::string::npos);
    EXPECT_EQ(call(srv.port(), "GET", "/?api_key=k3y").status, 200);
    // A wrong value gets the same 401 as a missing one: the parameter's presence is not enough.
    EXPECT_EQ(call(srv.port(), "GET", "/?api_key=wrong").status, 401);
}

}  // namespace status_page_test
