/*
 * Drives LP_HTTP_PARSER with requests and answers, whole and cut into pieces, and checks what it
 * leaves in its fields. execute() takes a block, returns the number of bytes used and sets result;
 * after a complete message with a rest, the caller passes the remaining bytes in again. The parser
 * keeps its state between calls and reuses its fields for the next message, so feed() runs this
 * loop and capture() copies each message as soon as it is complete. Limits are tested on both
 * sides of their border, and failures by their status, code and code name.
 */
#include "zvn/HttpParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using Pairs = std::map<std::string, std::string>;

// Walks the list with the cursor kept inside it, which is why the parameter is not const;
// current() gives null at the end. The map sorts by name, so comparisons do not depend on the
// order of arrival.
Pairs pairsOf(HTTP_Fields_s& fields) {
    Pairs out;
    for (fields.rewind(); HTTP_Field_s* f = fields.current(); fields.next())
        out[f->name] = f->value();
    return out;
}

// A copy of one message that owns its data and stays valid when the parser moves on to the next
// one.
struct Msg {
    std::string method;
    std::string path;
    std::string body;
    Pairs params;
    Pairs headers;
    uint64_t contentLength = 0;
    int chunked = 0;
};

// Has to run before the next execute(), which overwrites these fields. Path and body are copied by
// length, so a zero byte inside would not cut them short.
Msg capture(LP_HTTP_PARSER& p) {
    Msg m;
    m.method = p.methodName;
    m.path.assign(p.path, p.pathLength);
    m.body.assign(p.body.data, p.body.length);
    m.params = pairsOf(p.parameters);
    m.headers = pairsOf(p.headers);
    m.contentLength = p.contentLength;
    m.chunked = p.chunked;
    return m;
}

// Feeds a byte stream in pieces of the given size, handing back the rest of a
// piece after each message as the HTTP layer does. Stops at the first error.
std::vector<Msg> feed(LP_HTTP_PARSER& p, const std::string& stream, size_t piece,
                      bool* error = nullptr) {
    std::vector<Msg> out;
    if (error)
        *error = false;
    for (size_t off = 0; off < stream.size(); off += piece) {
        const char* d = stream.data() + off;
        // The last piece may be shorter: 10 bytes in pieces of 4 are passed as 4, 4 and 2.
        uint64_t left = std::min(piece, stream.size() - off);
        while (left) {
            uint64_t n = p.execute(d, left);
            if (p.result == PARSE_ERROR) {
                // Without an error pointer the caller expects clean input, so a parse error fails
                // the test at this point.
                if (error)
                    *error = true;
                else
                    ADD_FAILURE() << "parse error " << p.codeName << " at " << off;
                return out;
            }
            // Fewer bytes than offered are used only when a message ended inside the piece. In the
            // other cases the whole piece is taken, which ends the inner loop.
            if (p.result == PARSE_COMPLETE_WITH_REST) {
                EXPECT_LT(n, left);
            } else {
                EXPECT_EQ(n, left);
            }
            if (p.result == PARSE_COMPLETE || p.result == PARSE_COMPLETE_WITH_REST)
                out.push_back(capture(p));
            // Moves on by what was used, so the rest of the piece is offered again as the start of
            // the next message.
            d += n;
            left -= n;
        }
    }
    return out;
}

// The escape %41 stands for "A", which shows whether query values are decoded.
const std::string kGet = "GET /a/b?x=1&y=%41 HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n";
// The announced 20 bytes are the encoded body, a=1&b=hello+world%21; decoded, the second value is
// "hello world!".
const std::string kForm = "POST /form HTTP/1.1\r\nHost: h\r\n"
                          "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
                          "Content-Length: 20\r\n\r\na=1&b=hello+world%21";

TEST(HttpParser, SimpleGet) {
    LP_HTTP_PARSER p;
    EXPECT_EQ(p.execute(kGet.data(), kGet.size()), kGet.size());
    EXPECT_EQ(p.result, PARSE_COMPLETE);
    // For a request that parsed well the status stays 0. It is filled with 400 or 413 on an error
    // and with the received status when an answer is parsed.
    EXPECT_EQ(p.status, 0);
    // The stop after the message shows as the library's callback error number.
    EXPECT_EQ(p.code, HPE_CB_message_complete);
    EXPECT_STREQ(p.codeName, "HPE_CB_message_complete");
    EXPECT_STREQ(p.methodName, "GET");
    // The path ends before the question mark; the query goes into the parameters.
    EXPECT_STREQ(p.path, "/a/b");
    EXPECT_EQ(p.pathLength, 4u);
    EXPECT_EQ(pairsOf(p.parameters), (Pairs{{"x", "1"}, {"y", "A"}}));
    EXPECT_EQ(pairsOf(p.headers), (Pairs{{"Accept", "*/*"}, {"Host", "h"}}));
    EXPECT_TRUE(p.headersComplete);
    EXPECT_TRUE(p.messageComplete);
    EXPECT_FALSE(p.isOptions);
    EXPECT_TRUE(p.shouldKeepAlive());
    EXPECT_EQ(p.httpMajor(), 1u);
    EXPECT_EQ(p.httpMinor(), 1u);
}

// execute() stops right behind a message even if more bytes follow. Its return value is then the
// offset at which the next request starts.
TEST(HttpParser, PipelinedRequestsComeOneByOne) {
    LP_HTTP_PARSER p;
    std::string second = "OPTIONS /o HTTP/1.1\r\nHost: h\r\n\r\n";
    std::string block = kGet + second;
    uint64_t n = p.execute(block.data(), block.size());
    EXPECT_EQ(n, kGet.size());
    EXPECT_EQ(p.result, PARSE_COMPLETE_WITH_REST);
    EXPECT_STREQ(p.path, "/a/b");
    n = p.execute(block.data() + n, block.size() - n);
    EXPECT_EQ(n, second.size());
    EXPECT_EQ(p.result, PARSE_COMPLETE);
    EXPECT_STREQ(p.methodName, "OPTIONS");
    EXPECT_TRUE(p.isOptions);
    EXPECT_STREQ(p.path, "/o");
    // The second request has no query, so parameters left over from the first one would show here.
    EXPECT_TRUE(pairsOf(p.parameters).empty());
}

TEST(HttpParser, StrayLineEndsBetweenMessagesAreNoError) {
    LP_HTTP_PARSER p;
    ASSERT_EQ(p.execute(kGet.data(), kGet.size()), kGet.size());
    ASSERT_EQ(p.result, PARSE_COMPLETE);
    // Both bytes are used up but begin no message, so the result is incomplete and not an error.
    EXPECT_EQ(p.execute("\r\n", 2), 2u);
    EXPECT_EQ(p.result, PARSE_INCOMPLETE);
    EXPECT_EQ(p.code, LPHP_OK);
    // In one block with the next message too.
    std::string block = "\r\n" + kGet;
    EXPECT_EQ(p.execute(block.data(), block.size()), block.size());
    EXPECT_EQ(p.result, PARSE_COMPLETE);
    EXPECT_STREQ(p.path, "/a/b");
}

TEST(HttpParser, IncompleteHeadersCompleteLater) {
    LP_HTTP_PARSER p;
    // Cuts inside a header name, "Acc" and "ept", so the parser has to join the two parts. The
    // query parameters from the first block have to last until the message completes.
    size_t cut = kGet.find("Accept") + 3;
    EXPECT_EQ(p.execute(kGet.data(), cut), cut);
    EXPECT_EQ(p.result, PARSE_INCOMPLETE);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.code, LPHP_OK);
    EXPECT_EQ(p.execute(kGet.data() + cut, kGet.size() - cut), kGet.size() - cut);
    EXPECT_EQ(p.result, PARSE_COMPLETE);
    EXPECT_EQ(pairsOf(p.headers), (Pairs{{"Accept", "*/*"}, {"Host", "h"}}));
    EXPECT_EQ(pairsOf(p.parameters), (Pairs{{"x", "1"}, {"y", "A"}}));
}

// The stream parsed in one block supplies the expected messages, and the same stream cut elsewhere
// has to give equal ones.
TEST(HttpParser, EverySplitPointGivesTheSameMessages) {
    // A stream of pipelined messages: query, form body, chunked form body.
    const std::string chunkedForm = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                                    "Content-Type: application/x-www-form-urlencoded\r\n\r\n"
                                    "3\r\na=1\r\n9\r\n&b=x%20y&\r\n3\r\nc=3\r\n0\r\n\r\n";
    // The extra line end behind the form is a stray one between two messages, placed where the
    // cuts can also separate it from both.
    const std::string stream = kGet + kForm + "\r\n" + chunkedForm;
    LP_HTTP_PARSER whole;
    std::vector<Msg> expected = feed(whole, stream, stream.size());
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(expected[1].params, (Pairs{{"a", "1"}, {"b", "hello world!"}}));
    EXPECT_EQ(expected[1].contentLength, 20u);
    EXPECT_EQ(expected[2].params, (Pairs{{"a", "1"}, {"b", "x y"}, {"c", "3"}}));
    // The chunks of 3, 9 and 3 bytes are joined without their size lines to 15 bytes. Their
    // borders fall between the parameters, which are still read as one list.
    EXPECT_EQ(expected[2].body, "a=1&b=x%20y&c=3");
    EXPECT_EQ(expected[2].chunked, 1);
    // A chunked message announces no length, so contentLength stays 0 although the body has 15
    // bytes.
    EXPECT_EQ(expected[2].contentLength, 0u);

    // Pieces of one byte split every name, value, escape and line end; the other sizes move the
    // cuts to different places in the messages.
    for (size_t piece : {1, 2, 3, 5, 7, 13, 64}) {
        LP_HTTP_PARSER p;
        std::vector<Msg> got = feed(p, stream, piece);
        ASSERT_EQ(got.size(), expected.size()) << piece;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].method, expected[i].method) << piece;
            EXPECT_EQ(got[i].path, expected[i].path) << piece;
            EXPECT_EQ(got[i].body, expected[i].body) << piece;
            EXPECT_EQ(got[i].params, expected[i].params) << piece << " message " << i;
            EXPECT_EQ(got[i].headers, expected[i].headers) << piece;
        }
    }
    // Tries each way to cut the form request in two, including inside the %21 at its end. Starting
    // at 1 and stopping before the size keeps both parts non-empty.
    for (size_t cut = 1; cut < kForm.size(); ++cut) {
        LP_HTTP_PARSER p;
        std::vector<Msg> got;
        for (auto part : {kForm.substr(0, cut), kForm.substr(cut)}) {
            auto m = feed(p, part, part.size());
            got.insert(got.end(), m.begin(), m.end());
        }
        ASSERT_EQ(got.size(), 1u) << cut;
        EXPECT_EQ(got[0].params, expected[1].params) << cut;
        EXPECT_EQ(got[0].path, "/form") << cut;
    }
}

// The longest accepted path has 2047 characters, and 2048 is refused. The query does not count:
// with "?q=1" the accepted target is 2051 characters long.
TEST(HttpParser, PathLengthLimit) {
    for (size_t len : {2047u, 2048u}) {
        std::string path = "/" + std::string(len - 1, 'p');
        std::string req = "GET " + path + "?q=1 HTTP/1.1\r\nHost: h\r\n\r\n";
        // In pieces of 100 the path arrives in many fragments, each far below the limit, so the
        // parser has to check their sum.
        for (size_t piece : {req.size(), size_t(100)}) {
            LP_HTTP_PARSER p;
            bool error;
            auto got = feed(p, req, piece, &error);
            if (len == 2047) {
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(got[0].path, path);
                EXPECT_EQ(got[0].params, (Pairs{{"q", "1"}}));
            } else {
                EXPECT_TRUE(error);
                EXPECT_EQ(p.result, PARSE_ERROR);
                EXPECT_EQ(p.status, 400);
                EXPECT_EQ(p.code, LPHP_URI_TOO_LONG);
                EXPECT_STREQ(p.codeName, "LPHP_URI_TOO_LONG");
                // codeText is the bare format text; its placeholders are not filled in at this
                // point.
                EXPECT_STREQ(p.codeText, "the size of the URI is greater than %d, size: %d");
            }
        }
    }
}

TEST(HttpParser, HeaderFieldsEmptyValuesAndRepeats) {
    LP_HTTP_PARSER p;
    std::string req = "GET / HTTP/1.1\r\nX-Empty:\r\nHost: h\r\nAccept: a\r\naccept: b\r\n\r\n";
    ASSERT_EQ(p.execute(req.data(), req.size()), req.size());
    ASSERT_EQ(p.result, PARSE_COMPLETE);
    // Four header lines give three fields, since "Accept" and "accept" are one name. The field
    // keeps the spelling that came first and collects both values in order.
    EXPECT_EQ(p.headers.size(), 3u);
    // An empty value still makes a field, so a header without a value can be told from a missing
    // one.
    ASSERT_NE(p.headers.find("x-empty"), nullptr);
    EXPECT_EQ(p.headers.find("x-empty")->valueAt(0), "");
    EXPECT_EQ(p.headers.find("HOST")->valueAt(0), "h");
    HTTP_Field_s* accept = p.headers.find("Accept");
    ASSERT_NE(accept, nullptr);
    EXPECT_EQ(accept->name, "Accept");
    // The cast lets the values be compared with a plain vector.
    EXPECT_EQ(static_cast<const std::vector<std::string>&>(accept->values),
              (std::vector<std::string>{"a", "b"}));
}

// A header name may have up to 255 characters. Parameter names in a form have their own limit,
// 256, checked further below.
TEST(HttpParser, HeaderNameLengthLimit) {
    for (size_t len : {255u, 256u}) {
        LP_HTTP_PARSER p;
        std::string req = "GET / HTTP/1.1\r\n" + std::string(len, 'n') + ": v\r\n\r\n";
        p.execute(req.data(), req.size());
        if (len == 255) {
            EXPECT_EQ(p.result, PARSE_COMPLETE);
        } else {
            EXPECT_EQ(p.result, PARSE_ERROR);
            EXPECT_EQ(p.code, LPHP_INVALID_FIELD_NAME);
            EXPECT_EQ(p.status, 400);
        }
    }
}

// http_parser takes "Content-Length :" for the body's length while the field
// list would hold another name: a blank in a name refuses the request, also
// when the name arrives in pieces.
TEST(HttpParser, BlankInAHeaderNameIsRefused) {
    // Holds the request line and the first header; the cases append their own fields and, where
    // needed, the body.
    const std::string body = "POST / HTTP/1.1\r\nHost: h\r\n";
    const std::string cases[] = {
        body + "Content-Length : 5\r\n\r\nhello",
        body + "Content-Length  : 5\r\n\r\nhello",
        body + "Transfer-Encoding : chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        body + "X Y: 1\r\n\r\n",
    };
    for (const std::string& request : cases) {
        // With pieces of one byte the blank arrives on its own, apart from the name in front of it
        // and the colon behind it.
        for (size_t piece : {request.size(), size_t(1), size_t(7)}) {
            SCOPED_TRACE(request + " in pieces of " + std::to_string(piece));
            LP_HTTP_PARSER p;
            bool error = false;
            // No message may be handed out before the error, or a caller would act on a request
            // whose length is in doubt.
            EXPECT_TRUE(feed(p, request, piece, &error).empty());
            EXPECT_TRUE(error);
            EXPECT_EQ(p.code, LPHP_FIELD_NAME_EMPTY_FRAGMENT);
            EXPECT_EQ(p.status, 400);
        }
    }
    // A blank in a value is no fault.
    LP_HTTP_PARSER p;
    // The blank behind the 5 belongs to the value and does not disturb the length.
    const std::string fine = body + "Content-Length: 5 \r\nX: a b\r\n\r\nhello";
    ASSERT_EQ(feed(p, fine, fine.size()).size(), 1u);
    EXPECT_EQ(p.contentLength, 5u);
}

// A body is split into parameters for a POST with the form content type, whatever its case, unless
// X-Requested-With names XMLHttpRequest. In the other cases the message completes with the body
// alone.
TEST(HttpParser, FormBodies) {
    struct Case {
        std::string extraHeaders;
        std::string method;
        std::string body;
        LP_HTTP_PARSER_Result_e result;
        int32_t code;
        Pairs params;
    };
    const std::string form = "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n";
    // Some results are easy to break: a line end behind the last value is dropped, a decoded zero
    // byte ends the value, and an unfinished escape such as "%4" stays as text. The name "a" given
    // twice reads as "12", both values joined. A name without "=" is accepted at the end of the
    // body but refused in front of an "&".
    const Case cases[] = {
        {form,
         "POST",
         "a=1&b=hello+world%21",
         PARSE_COMPLETE,
         LPHP_OK,
         {{"a", "1"}, {"b", "hello world!"}}},
        {form + "X-Requested-With: XMLHttpRequest\r\n",
         "POST",
         "a=1&b=2",
         PARSE_COMPLETE,
         LPHP_OK,
         {}},
        {"Content-Type: APPLICATION/X-WWW-FORM-URLENCODED\r\n",
         "POST",
         "a=1",
         PARSE_COMPLETE,
         LPHP_OK,
         {{"a", "1"}}},
        {"Content-Type: text/plain\r\n", "POST", "a=1", PARSE_COMPLETE, LPHP_OK, {}},
        {form, "PUT", "a=1", PARSE_COMPLETE, LPHP_OK, {}},
        {form, "POST", "a=1&b", PARSE_COMPLETE, LPHP_OK, {{"a", "1"}, {"b", ""}}},
        {form, "POST", "a=1&b=", PARSE_COMPLETE, LPHP_OK, {{"a", "1"}, {"b", ""}}},
        {form, "POST", "a=1\r\n", PARSE_COMPLETE, LPHP_OK, {{"a", "1"}}},
        {form, "POST", "a=x%00y", PARSE_COMPLETE, LPHP_OK, {{"a", "x"}}},
        {form, "POST", "a=%4", PARSE_COMPLETE, LPHP_OK, {{"a", "%4"}}},
        {form, "POST", "a=1&a=2", PARSE_COMPLETE, LPHP_OK, {{"a", "12"}}},
        {form, "POST", "a b=1", PARSE_ERROR, LPHP_FIELD_NAME_EMPTY_FRAGMENT, {}},
        {form, "POST", "=1", PARSE_ERROR, LPHP_INVALID_FIELD_NAME, {}},
        {form,
         "POST",
         std::string(256, 'k') + "=1",
         PARSE_COMPLETE,
         LPHP_OK,
         {{std::string(256, 'k'), "1"}}},
        {form, "POST", std::string(257, 'k') + "=1", PARSE_ERROR, LPHP_INVALID_FIELD_NAME, {}},
        {form, "POST", "a&b=1", PARSE_ERROR, LPHP_FIELD_NAME_INCOMPLETE, {}},
    };
    for (const auto& c : cases) {
        LP_HTTP_PARSER p;
        std::string req = c.method + " /f HTTP/1.1\r\n" + c.extraHeaders +
                          "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
        p.execute(req.data(), req.size());
        EXPECT_EQ(p.result, c.result) << c.body;
        // In the rows that succeed, LPHP_OK just marks success; the code actually reported is the
        // library's number for the stop after the message. Only failing rows are compared with
        // their own code.
        EXPECT_EQ(p.code, c.result == PARSE_COMPLETE ? int32_t(HPE_CB_message_complete) : c.code)
            << c.body << " " << p.codeName;
        if (c.result == PARSE_COMPLETE) {
            EXPECT_EQ(pairsOf(p.parameters), c.params) << c.body;
            // The raw body is kept unchanged even when parameters were read from it.
            EXPECT_EQ(std::string(p.body.data, p.body.length), c.body);
            EXPECT_EQ(p.contentLength, c.body.size());
        } else {
            EXPECT_EQ(p.status, 400);
        }
    }
}

// The query follows slightly different rules from a form body: names are not decoded, so "a%20b"
// stays as it is, a bare name is accepted in any position, and an empty part between two "&" is
// skipped. Among the methods tried here only GET fills the parameters.
TEST(HttpParser, QueryParameters) {
    struct Case {
        std::string method;
        std::string target;
        Pairs params;
    };
    const Case cases[] = {
        {"GET", "/q?a%20b=c%20d", {{"a%20b", "c d"}}},
        {"GET", "/q?v=x%00y", {{"v", "x"}}},
        {"GET", "/q?a=", {{"a", ""}}},
        {"GET", "/q?a=1&b=", {{"a", "1"}, {"b", ""}}},
        {"GET", "/q?flag", {{"flag", ""}}},
        {"GET", "/q?flag&x=1", {{"flag", ""}, {"x", "1"}}},
        {"GET", "/q?x=1&&y=2", {{"x", "1"}, {"y", "2"}}},
        {"GET", "/q?t=%4", {{"t", "%4"}}},
        {"GET", "/q?p=a+b", {{"p", "a b"}}},
        {"GET", "/q?", {}},
        {"POST", "/q?a=1", {}},
        {"DELETE", "/q?a=1", {}},
    };
    for (const auto& c : cases) {
        LP_HTTP_PARSER p;
        // A length of 0 announces that no body follows, so the message is complete with its
        // headers for each method.
        std::string req = c.method + " " + c.target + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
        p.execute(req.data(), req.size());
        EXPECT_EQ(p.result, PARSE_COMPLETE) << c.target << " " << p.codeName;
        EXPECT_STREQ(p.path, "/q");
        EXPECT_EQ(pairsOf(p.parameters), c.params) << c.method << " " << c.target;
    }
    LP_HTTP_PARSER p;
    // A raw blank ends the request target, which leaves "b=1" where the HTTP version has to stand.
    std::string bad = "GET /q?a b=1 HTTP/1.1\r\n\r\n";
    p.execute(bad.data(), bad.size());
    EXPECT_EQ(p.result, PARSE_ERROR);
}

// The same parser reads answers when the first line starts with the HTTP version: the status comes
// from that line and the method name stays empty.
TEST(HttpParser, AnswerOnTheClientSide) {
    LP_HTTP_PARSER p;
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\n\r\n";
    EXPECT_EQ(p.execute(answer.data(), answer.size()), answer.size());
    EXPECT_EQ(p.result, PARSE_COMPLETE);
    EXPECT_EQ(p.status, 101);
    EXPECT_STREQ(p.methodName, "");

    LP_HTTP_PARSER q;
    std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    // Feeds all bytes but the last, one at a time, so each of these calls has to report an
    // incomplete message.
    for (size_t i = 0; i + 1 < ok.size(); ++i) {
        q.execute(&ok[i], 1);
        ASSERT_EQ(q.result, PARSE_INCOMPLETE);
        // From the "K" of the reason text onwards, the status has to be set, long before the
        // message is complete.
        if (i > ok.find("OK")) {
            EXPECT_EQ(q.status, 200);
        }
    }
    // The last letter of "hello" is the fifth body byte and completes the message.
    q.execute("o", 1);
    EXPECT_EQ(q.result, PARSE_COMPLETE);
    EXPECT_EQ(q.status, 200);
    EXPECT_EQ(std::string(q.body.data, q.body.length), "hello");
}

// A length of 0 and a null pointer count as the same error, with nothing used. Callers have to
// leave out empty reads, since these do not give an incomplete result.
TEST(HttpParser, NoData) {
    LP_HTTP_PARSER p;
    EXPECT_EQ(p.execute("x", 0), 0u);
    EXPECT_EQ(p.result, PARSE_ERROR);
    EXPECT_EQ(p.code, LPHP_INVALID_DATA);
    EXPECT_EQ(p.status, 400);
    EXPECT_STREQ(p.codeName, "LPHP_INVALID_DATA");
    EXPECT_EQ(p.execute(nullptr, 10), 0u);
    EXPECT_EQ(p.code, LPHP_INVALID_DATA);
}

// Errors found by the http_parser library keep the library's own number and name, while the status
// is 400 for each of them.
TEST(HttpParser, LibraryErrorsAndRecovery) {
    struct Case {
        std::string request;
        int code;
        const char* name;
    };
    // Two equal Content-Length headers are refused just like a length next to chunked coding, both
    // with the same code. In the row with the control byte, the literal is split before the "b",
    // because a hex escape would otherwise take that letter as a further digit.
    const Case cases[] = {
        {"FOO / HTTP/1.1\r\n\r\n", HPE_INVALID_METHOD, "HPE_INVALID_METHOD"},
        {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
         HPE_UNEXPECTED_CONTENT_LENGTH, "HPE_UNEXPECTED_CONTENT_LENGTH"},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         HPE_UNEXPECTED_CONTENT_LENGTH, "HPE_UNEXPECTED_CONTENT_LENGTH"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", HPE_INVALID_TRANSFER_ENCODING,
         "HPE_INVALID_TRANSFER_ENCODING"},
        {"GET / HTTP/1.1\r\nX: a\x01"
         "b\r\n\r\n",
         HPE_INVALID_HEADER_TOKEN, "HPE_INVALID_HEADER_TOKEN"},
        {"GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", HPE_INVALID_CONTENT_LENGTH,
         "HPE_INVALID_CONTENT_LENGTH"},
    };
    for (const auto& c : cases) {
        LP_HTTP_PARSER p;
        p.execute(c.request.data(), c.request.size());
        EXPECT_EQ(p.result, PARSE_ERROR) << c.name;
        EXPECT_EQ(p.status, 400) << c.name;
        EXPECT_EQ(p.code, c.code) << c.name;
        EXPECT_STREQ(p.codeName, c.name);
        // After an error the connection must not be used for another message, even though HTTP/1.1
        // keeps it open by default.
        EXPECT_FALSE(p.shouldKeepAlive());
        // The parser starts afresh on the next block.
        EXPECT_EQ(p.execute(kGet.data(), kGet.size()), kGet.size()) << c.name;
        EXPECT_EQ(p.result, PARSE_COMPLETE) << c.name;
        EXPECT_STREQ(p.path, "/a/b");
    }
    // The numbers the error page shows.
    EXPECT_EQ(HPE_CB_message_complete, 7);
    EXPECT_EQ(HPE_INVALID_METHOD, 16);
    EXPECT_EQ(HPE_INVALID_HEADER_TOKEN, 24);
    EXPECT_EQ(HPE_UNEXPECTED_CONTENT_LENGTH, 26);
    EXPECT_EQ(HPE_INVALID_TRANSFER_ENCODING, 33);
    EXPECT_EQ(HPE_MSG_INCOMPLETE, 34);
    EXPECT_STREQ(zvn_http_errno_name(HPE_MSG_INCOMPLETE), "HPE_MSG_INCOMPLETE");
    EXPECT_STREQ(zvn_http_errno_description(HPE_MSG_INCOMPLETE), "message OK but incomplete");
    EXPECT_STREQ(zvn_http_errno_name(HPE_STRICT), "HPE_STRICT");
    // A number outside the known ones gives a fallback name, so the result can be printed as it
    // is.
    EXPECT_STREQ(zvn_http_errno_name(99), "HPE_UNKNOWN");
}

TEST(HttpParser, InvalidUrl) {
    LP_HTTP_PARSER p;
    // The bracket that opens the host is not closed before the blank ends the target.
    std::string req = "GET http://[bad HTTP/1.1\r\n\r\n";
    p.execute(req.data(), req.size());
    EXPECT_EQ(p.result, PARSE_ERROR);
    EXPECT_EQ(p.status, 400);
}

TEST(HttpParser, BodySizeCap) {
    {
        LP_HTTP_PARSER p;
        // The cap belongs to the single parser and is set before the first block.
        p.maxBodySize = 10;
        // 11 announced bytes against a cap of 10: the headers alone lead to the refusal, with 413
        // instead of the usual 400.
        std::string req = "POST /u HTTP/1.1\r\nContent-Length: 11\r\n\r\n";
        p.execute(req.data(), req.size());
        EXPECT_EQ(p.result, PARSE_ERROR);
        EXPECT_EQ(p.status, 413);
        EXPECT_EQ(p.code, LPHP_BODY_TOO_LARGE);
        EXPECT_STREQ(p.codeName, "LPHP_BODY_TOO_LARGE");
        EXPECT_FALSE(p.shouldKeepAlive());
    }
    {
        LP_HTTP_PARSER p;
        p.maxBodySize = 10;
        // A body of exactly the cap's size passes.
        std::string req = "POST /u HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789";
        p.execute(req.data(), req.size());
        EXPECT_EQ(p.result, PARSE_COMPLETE);
    }
    {
        LP_HTTP_PARSER p;
        p.maxBodySize = 10;
        // Chunks announce no total, so the cap has to apply to the sum: 6 bytes fit, and 6 + 5 =
        // 11 do not.
        std::string req = "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "6\r\n012345\r\n5\r\n67890\r\n0\r\n\r\n";
        bool error;
        feed(p, req, 3, &error);
        EXPECT_TRUE(error);
        EXPECT_EQ(p.status, 413);
    }
    {
        // The default cap: an announced 2^63 bytes is refused before any body arrives.
        LP_HTTP_PARSER p;
        // 64 * 1024 * 1024 = 67,108,864 bytes.
        EXPECT_EQ(p.maxBodySize, 64ull * 1024 * 1024);
        std::string req = "POST /u HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n";
        p.execute(req.data(), req.size());
        EXPECT_EQ(p.status, 413);
    }
}

TEST(HttpParser, LargeBodyGrowsItsBuffer) {
    LP_HTTP_PARSER p;
    std::string body(300000, 'b');
    std::string req = "PUT /big HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + body;
    // Headers and body make 300,045 bytes, which arrive in 74 pieces, so the buffer has to grow
    // without losing what it already holds.
    auto got = feed(p, req, 4096);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, body);
    // The buffer holds at least one byte more than the body.
    EXPECT_GE(p.body.capacity, 300001u);
    // The next message reuses the buffer, emptied.
    ASSERT_EQ(p.execute(kGet.data(), kGet.size()), kGet.size());
    // The length goes back to 0 while the capacity stays: starting a new message does not give the
    // array back, that takes releaseBody().
    EXPECT_EQ(p.body.length, 0u);
    EXPECT_GE(p.body.capacity, 300001u);
}

// The array is taken when body bytes arrive and given back by releaseBody(), so a parser that has
// seen no body holds none.
TEST(HttpParser, BodyArrayOnlyForAMessageWithABody) {
    LP_HTTP_PARSER p;
    EXPECT_FALSE(p.body.hasArray());
    // A request without a body takes no array.
    ASSERT_EQ(p.execute(kGet.data(), kGet.size()), kGet.size());
    ASSERT_EQ(p.result, PARSE_COMPLETE);
    EXPECT_FALSE(p.body.hasArray());

    const std::string post = "POST /ajax HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789";
    // Leaves out the last four bytes, so the first block brings the headers and 6 of the 10 body
    // bytes, "012345".
    const size_t half = post.size() - 4;
    ASSERT_EQ(p.execute(post.data(), half), half);
    ASSERT_EQ(p.result, PARSE_INCOMPLETE);
    ASSERT_TRUE(p.body.hasArray());
    // The body of a message still being read stays.
    p.releaseBody();
    EXPECT_EQ(std::string(p.body.data, p.body.length), "012345");
    ASSERT_EQ(p.execute(post.data() + half, 4), 4u);
    ASSERT_EQ(p.result, PARSE_COMPLETE);
    EXPECT_EQ(std::string(p.body.data, p.body.length), "0123456789");
    // Handed over: the array goes back; the next body takes a new one.
    p.releaseBody();
    EXPECT_FALSE(p.body.hasArray());
    EXPECT_EQ(p.body.length, 0u);
    // Two posts back to back in pieces of 7: the second body has to start empty and not be
    // appended to the first.
    auto got = feed(p, post + post, 7);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].body, "0123456789");
}

// HTTP/1.1 keeps the connection unless the message says close, while HTTP/1.0 closes it unless
// asked to keep it, so the second request needs no header for the same result.
TEST(HttpParser, KeepAliveFollowsTheMessage) {
    LP_HTTP_PARSER p;
    std::string req = "GET / HTTP/1.1\r\nConnection: close\r\n\r\n";
    p.execute(req.data(), req.size());
    EXPECT_EQ(p.result, PARSE_COMPLETE);
    EXPECT_FALSE(p.shouldKeepAlive());
    LP_HTTP_PARSER q;
    std::string old = "GET / HTTP/1.0\r\n\r\n";
    q.execute(old.data(), old.size());
    EXPECT_FALSE(q.shouldKeepAlive());
    EXPECT_EQ(q.httpMinor(), 0u);
}

} // namespace
