// The HTTP layer's message writer in process: the client request heads (which
// no server test reaches), the fields the writer never copies from the list,
// the date form and the escaping of error page details.
#include "zvn/lp_http.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class Writer : public ::testing::Test {
protected:
    Writer() : layer(&shared, &parms, PROTOCOL_HTTP) {}

    std::string head() const { return std::string(layer.output->data, layer.output->length); }

    Logical_Protocols_Shared_s shared{};
    HTTP_Parms parms;
    LP_HTTP layer;
};

TEST_F(Writer, ClientGetCarriesEncodedPathAndRawQuery) {
    layer.serverSide = 0;
    layer.method = HTTP_METHOD_GET;
    layer.path = "/a b/c";
    layer.requestParameters.setField("b", "3");
    layer.requestParameters.setField("a", "1");
    layer.requestParameters.setField("a", "2");
    ASSERT_EQ(layer.makeHeader(0), 0);
    EXPECT_EQ(head(), "GET /a+b/c?a=1,2&b=3 HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
    // The head consumed the per-message state.
    EXPECT_EQ(layer.path, "/");
    EXPECT_EQ(layer.connection, CONNECTION_KEEP_ALIVE);
}

TEST_F(Writer, ClientPostAndUnknownMethod) {
    layer.serverSide = 0;
    layer.method = HTTP_METHOD_POST;
    layer.connection = CONNECTION_UPGRADE;
    layer.responseFields.setField("User-Agent", "t");
    ASSERT_EQ(layer.makeMessage("body", 4), 0);
    EXPECT_EQ(head(), "POST / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: 4\r\n"
                      "User-Agent: t\r\n\r\nbody");

    layer.method = HTTP_METHOD_UNKNOWN;
    layer.output->length = 0;
    EXPECT_EQ(layer.makeHeader(0), -1234);
    EXPECT_EQ(layer.output->length, 0u);
}

TEST_F(Writer, XhrClientAddsTheRequestedWithField) {
    LP_HTTP xhr(&shared, &parms, PROTOCOL_HTTP_XHR);
    xhr.serverSide = 0;
    ASSERT_EQ(xhr.makeMessage(nullptr, 0), 0);
    EXPECT_EQ(
        std::string(xhr.output->data, xhr.output->length),
        "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nX-REQUESTED-WITH: XMLHttpRequest\r\n\r\n");
}

TEST_F(Writer, ServerHeadRules) {
    layer.serverSide = 1;
    parms.hostName = std::string("h");
    parms.status->add(93, "stop and close", "d");

    struct Case {
        int32_t status;
        const char* line;
        bool server;
    } cases[] = {
        {93, "HTTP/1.1 200 stop and close\r\n", true},
        {0, "HTTP/1.1 200 Unknow status\r\n", true},
        {302, "HTTP/1.1 302 Found\r\n", true},
        {101, "HTTP/1.1 101 WebSocket Protocol Handshake\r\n", false},
    };
    for (const Case& c : cases) {
        layer.status = c.status;
        ASSERT_EQ(layer.makeHeader(5), 0);
        std::string h = head();
        EXPECT_EQ(h.rfind(c.line, 0), 0u) << h;
        EXPECT_EQ(h.find("Server: h\r\n") != std::string::npos, c.server) << h;
    }

    // Fields the writer owns are never copied from the list, whatever their case.
    layer.status = 200;
    for (const char* name : {"server", "DATE", "Connection", "content-length", "Transfer-Encoding"})
        layer.responseFields.setField(name, "list");
    layer.responseFields.setField("Content-Type", "first");
    layer.responseFields.setField("content-type", "second");
    ASSERT_EQ(layer.makeMessage("abc", 3), 0);
    std::string h = head();
    EXPECT_EQ(h.find("list"), std::string::npos) << h;
    EXPECT_NE(h.find("\r\nContent-Length: 3\r\nContent-Type: first\r\nDate: "), std::string::npos)
        << h;
    EXPECT_EQ(h.substr(h.size() - 7), "\r\n\r\nabc");
    EXPECT_EQ(layer.responseFields.size(), 0u);

    // Configured answer fields are merged into every head.
    parms.responseHeaders["X-Frame-Options"] = "DENY";
    ASSERT_EQ(layer.makeHeader(0), 0);
    EXPECT_NE(head().find("Content-Length: 0\r\nX-Frame-Options: DENY\r\n"), std::string::npos)
        << head();
    layer.status = 204;
    ASSERT_EQ(layer.makeHeader(0), 0);
    EXPECT_EQ(head().find("Content-Length"), std::string::npos) << head();
}

// The application's answer: its status and connection value, and the fields
// it names replacing those of the same name while the layer's own stay.
TEST_F(Writer, AnswerReplacesOnlyTheFieldsItNames) {
    layer.serverSide = 1;
    layer.responseFields.setField("ETag", "\"e\"");
    layer.responseFields.setField("content-type", "text/html");
    const std::string json = "application/json";
    EXPECT_EQ(layer.setAnswer(404, CONNECTION_CLOSE, {{"Content-Type", json}}), CONNECTION_CLOSE);
    ASSERT_EQ(layer.makeHeader(2), 0);
    const std::string h = head();
    EXPECT_EQ(h.rfind("HTTP/1.1 404 ", 0), 0u) << h;
    EXPECT_NE(h.find("Connection: close\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("Content-Type: application/json\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("ETag: \"e\"\r\n"), std::string::npos) << h;
    EXPECT_EQ(h.find("text/html"), std::string::npos) << h;

    // A request that did not ask for the end keeps the connection it is given.
    EXPECT_EQ(layer.setAnswer(92, CONNECTION_KEEP_ALIVE), CONNECTION_KEEP_ALIVE);
    EXPECT_EQ(layer.status, 92);
    ASSERT_EQ(layer.makeHeader(0), 0);
    EXPECT_EQ(head().find("Connection:"), std::string::npos) << head();

    // A field named twice in one answer holds the last value; a value ends at
    // a NUL character, as every field value does.
    const std::string first = "text/plain";
    const std::string cut("application/json\0;x=y", 22);
    layer.setAnswer(200, CONNECTION_KEEP_ALIVE, {{"Content-Type", first}, {"content-type", cut}});
    ASSERT_EQ(layer.makeHeader(0), 0);
    EXPECT_NE(head().find("\r\ncontent-type: application/json\r\n"), std::string::npos) << head();
    EXPECT_EQ(head().find("text/plain"), std::string::npos) << head();
    EXPECT_EQ(head().find(";x=y"), std::string::npos) << head();
}

TEST_F(Writer, DateAndEscaping) {
    EXPECT_EQ(LP_HTTP::httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(LP_HTTP::httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(LP_HTTP::htmlEscape("<a href=\"x\">&'</a>"),
              "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
    EXPECT_EQ(LP_HTTP::base64Encode("\x00\xff", 2), "AP8=");
    EXPECT_EQ(LP_HTTP::makeETag("abc"), "W/\"qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\"");
}

// The host name comes from the configuration: the error page shows it as
// text, in its title and in its heading.
TEST_F(Writer, ErrorPageShowsTheHostNameAsText) {
    const std::string page = LP_HTTP::errorPage("a<b>c", 404, "gone", "x");
    EXPECT_EQ(page.find("a<b>c"), std::string::npos) << page;
    EXPECT_NE(page.find("<title>a&lt;b&gt;c- Error report</title>"), std::string::npos) << page;
    EXPECT_NE(page.find("<h3>Server: a&lt;b&gt;c</h3>"), std::string::npos) << page;
    const std::string script =
        LP_HTTP::errorPage("</title><script>alert(1)</script>", 500, "", nullptr);
    EXPECT_EQ(script.find("<script>"), std::string::npos) << script;
}

} // namespace
