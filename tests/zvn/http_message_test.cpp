// The message class: whole blocks against byte-by-byte feeding, form fields of
// queries, sized and chunked bodies, the outcome numbers by name, the limits,
// and the log lines of the field parsing.
#include "zvn/HttpMessage.h"
#include "zvn/HttpParser.h"
#include "zvn/zvn_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Holds copies, because one message object is reused for the next message of a stream and would
// overwrite what a reference points to.
struct Snapshot {
    std::string method;
    std::string path;
    std::vector<std::tuple<std::string, std::string>> headers;
    // The number tells a field written with '=' from a bare one: "z=" gives 1 and "flag" gives 0,
    // both with an empty value.
    std::vector<std::tuple<std::string, std::string, int>> form;
    std::string body;
    bool headersComplete = false;
    bool messageComplete = false;
    bool isOptions = false;
    uint64_t contentLength = 0;
    unsigned error = 0;
    std::string errorName;
    unsigned status = 0;
    bool keepAlive = false;
    unsigned major = 0;
    unsigned minor = 0;

    // Compares every member, so a member added above also has to be filled in snap, or it will
    // compare equal without checking anything.
    bool operator==(const Snapshot&) const = default;
};

// Lets gtest print a snapshot when a comparison fails. Only part of the members is shown, so two
// snapshots that print alike can still differ, for instance in keepAlive.
std::ostream& operator<<(std::ostream& os, const Snapshot& s) {
    os << "{" << s.method << " " << s.path << " status " << s.status << " " << s.errorName
       << " headers:";
    for (auto& [n, v] : s.headers)
        os << " [" << n << "=" << v << "]";
    os << " form:";
    for (auto& [n, v, h] : s.form)
        os << " [" << n << (h ? "=" : "") << v << "]";
    os << " body(" << s.body.size() << ") cl " << s.contentLength << "}";
    return os;
}

// Names are taken with their stored length, and the body by its range, so a zero byte in the body
// would not cut the copy short.
Snapshot snap(const Http_Message_t& m) {
    Snapshot s;
    s.method = m.method();
    s.path = m.path();
    for (const auto& f : m.headers())
        s.headers.emplace_back(std::string(f.name, size_t(f.nameLength)), f.value);
    for (const auto& f : m.formFields())
        s.form.emplace_back(std::string(f.name, size_t(f.nameLength)), f.value, f.hasValue);
    s.body.assign(m.body().begin(), m.body().end());
    s.headersComplete = m.headersComplete();
    s.messageComplete = m.messageComplete();
    s.isOptions = m.isOptions();
    s.contentLength = m.contentLength();
    s.error = m.errorNumber();
    s.errorName = m.errorName();
    s.status = m.statusCode();
    s.keepAlive = m.shouldKeepAlive();
    s.major = m.httpMajor();
    s.minor = m.httpMinor();
    return s;
}

// Feeds a stream in pieces of the given size, passing the rest of a piece
// again after each complete message; a snapshot of each complete message, and
// of the message at the first error (after which feeding stops).
std::vector<Snapshot> feed(Http_Message_t& m, const std::string& stream, size_t piece) {
    std::vector<Snapshot> out;
    for (size_t off = 0; off < stream.size(); off += piece) {
        const char* d = stream.data() + off;
        size_t left = std::min(piece, stream.size() - off);
        while (left > 0) {
            // The return value is the number of bytes taken. After a complete message it can be
            // less than left, and the rest belongs to the next message in the stream.
            size_t n = m.execute(d, left);
            unsigned err = m.errorNumber();
            if (err == HPE_OK) {
                out.push_back(snap(m));
            } else if (err == unsigned(HPE_MSG_INCOMPLETE)) {
                // An unfinished message must have taken the whole piece; bytes left behind would
                // be skipped when the outer loop moves on.
                EXPECT_EQ(n, left);
                break;
            } else {
                out.push_back(snap(m));
                return out;
            }
            // A finished message has to move the position on, since the loop repeats with the same
            // data if nothing was taken.
            EXPECT_GT(n, 0u);
            d += n;
            left -= n;
        }
    }
    return out;
}

// The same, with the pieces ending at the given offsets.
std::vector<Snapshot> feedAt(Http_Message_t& m, const std::string& stream,
                             const std::vector<size_t>& cuts) {
    // The cuts must ascend, and the last one must be the length of the stream, or its tail is not
    // fed. An empty piece does no harm: the inner loop is skipped.
    std::vector<Snapshot> out;
    size_t off = 0;
    for (size_t end : cuts) {
        const char* d = stream.data() + off;
        size_t left = end - off;
        off = end;
        while (left > 0) {
            size_t n = m.execute(d, left);
            unsigned err = m.errorNumber();
            if (err == unsigned(HPE_MSG_INCOMPLETE)) {
                EXPECT_EQ(n, left);
                break;
            }
            out.push_back(snap(m));
            if (err != HPE_OK)
                return out;
            d += n;
            left -= n;
        }
    }
    return out;
}

// One request with the odd cases of a query: an escape and a '+', a name without '=', a value
// without a name, an empty part between two '&', and an empty value. The Accept header comes twice
// in different spellings.
const std::string kGetWithQuery = "GET /a/b?x=1&y=%41+b&flag&=lost&&z= HTTP/1.1\r\n"
                                  "Host: example\r\n"
                                  "Accept: text/html\r\n"
                                  "accept: ,*/*\r\n"
                                  "X-Empty:\r\n"
                                  "X-Latin: caf\xE9 \xFF\r\n"
                                  "\r\n";

// "a%3Db=c" holds an escaped and a plain '=' after the first one, and both belong to the value.
// The bytes of raw are not escaped and have to come through unchanged.
const std::string kFormBody = "name=J%C3%B5ao&age=42&note=a%3Db=c&raw=\xC3\xA9\xFF";
// Has to stay below kFormBody, since objects in one source file are initialised in order of
// definition and this one uses its size. The type has mixed case and a parameter, and must still
// be taken for a form.
const std::string kFormPost = "POST /form HTTP/1.1\r\n"
                              "Content-Type: Application/X-WWW-Form-Urlencoded; charset=UTF-8\r\n"
                              "Content-Length: " +
                              std::to_string(kFormBody.size()) + "\r\n\r\n" + kFormBody;

// The chunks join to "name=Joao&x=%41z&last". The cuts fall inside a value, inside the escape as
// "%4" and "1", and inside the last name, so the field parser has to keep its state from chunk to
// chunk.
const std::string kChunkedFormPost = "POST /chunked HTTP/1.1\r\n"
                                     "Content-Type: application/x-www-form-urlencoded\r\n"
                                     "Transfer-Encoding: chunked\r\n"
                                     "\r\n"
                                     "5\r\nname=\r\n"
                                     "3\r\nJoa\r\n"
                                     "6\r\no&x=%4\r\n"
                                     "4\r\n1z&l\r\n"
                                     "3\r\nast\r\n"
                                     "0\r\n\r\n";

const std::string kAnswer = "HTTP/1.1 404 Not Found\r\n"
                            "Content-Length: 5\r\n"
                            "Content-Type: text/plain\r\n"
                            "Connection: close\r\n"
                            "\r\n"
                            "hello";

// Three messages back to back, with nothing but their own framing to divide them. The second has
// neither query nor body, which would expose fields left over from the first.
const std::string kPipelined = "GET /one?a=1 HTTP/1.1\r\nHost: h\r\n\r\n"
                               "OPTIONS /two HTTP/1.1\r\nHost: h\r\n\r\n"
                               "POST /three HTTP/1.0\r\n"
                               "Content-Type: application/x-www-form-urlencoded\r\n"
                               "Content-Length: 7\r\n\r\n"
                               "b=2&c=3";

// The body looks like a form, but its type is text/plain, so it must not be parsed into fields.
const std::string kTextPost = "POST /upload HTTP/1.1\r\n"
                              "Content-Type: text/plain\r\n"
                              "Content-Length: 9\r\n\r\n"
                              "a=1&b=2\r\n";

TEST(HttpMessage, ByteByByteGivesTheSameMessagesAsWholeBlocks) {
    const struct {
        const char* name;
        std::string stream;
        size_t messages;
    } cases[] = {
        {"query", kGetWithQuery, 1}, {"form", kFormPost, 1},       {"chunked", kChunkedFormPost, 1},
        {"answer", kAnswer, 1},      {"pipelined", kPipelined, 3}, {"text body", kTextPost, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Http_Message_t whole;
        std::vector<Snapshot> expected = feed(whole, c.stream, c.stream.size());
        ASSERT_EQ(c.messages, expected.size());
        // Checked before the split runs: if whole blocks failed as well, two equal failures would
        // pass as agreement.
        for (const Snapshot& s : expected)
            EXPECT_EQ(unsigned(HPE_OK), s.error) << s;
        for (size_t piece : {size_t(1), size_t(2), size_t(7)}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            Http_Message_t split;
            EXPECT_EQ(expected, feed(split, c.stream, piece));
        }
        // Pieces of random sizes, the same on every run.
        std::mt19937 random(12345);
        // The standard fixes the numbers mt19937 gives for a seed, so a failing round can be
        // repeated. Each step is 1 to 13 bytes.
        for (int round = 0; round < 20; ++round) {
            std::vector<size_t> cuts;
            for (size_t at = 0; at < c.stream.size();) {
                at += 1 + random() % 13;
                // The last step may run past the end; clamping makes the final cut exactly the
                // stream's length, as feedAt needs.
                cuts.push_back(std::min(at, c.stream.size()));
            }
            SCOPED_TRACE("round " + std::to_string(round));
            Http_Message_t split;
            EXPECT_EQ(expected, feedAt(split, c.stream, cuts));
        }
    }
}

TEST(HttpMessage, QueryFieldsAndHeadersInArrivalOrder) {
    Http_Message_t m;
    // A GET without a length has no body, so the message ends with the blank line and the whole
    // stream is taken.
    ASSERT_EQ(kGetWithQuery.size(), m.execute(kGetWithQuery.data(), kGetWithQuery.size()));
    Snapshot s = snap(m);
    EXPECT_EQ("GET", s.method);
    EXPECT_EQ("/a/b", s.path);
    using F = std::tuple<std::string, std::string, int>;
    // "=lost" and the empty part leave no field, and "%41+b" becomes "A b". "flag" and "z" differ
    // only in the number that says whether a '=' was there.
    EXPECT_EQ((std::vector<F>{{"x", "1", 1}, {"y", "A b", 1}, {"flag", "", 0}, {"z", "", 1}}),
              s.form);
    using H = std::tuple<std::string, std::string>;
    // A repeated header name adds its value to the first field, without separator.
    EXPECT_EQ((std::vector<H>{{"Host", "example"},
                              {"Accept", "text/html,*/*"},
                              {"X-Empty", ""},
                              {"X-Latin", "caf\xE9 \xFF"}}),
              s.headers);
    // The lookup ignores case and finds the first spelling; a name that merely begins like a held
    // one, as "Accept-Language" does, gives null.
    const Http_Message_t::Field* f = Http_Message_t::findField(m.headers(), "ACCEPT");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ("text/html,*/*", f->value);
    EXPECT_EQ(nullptr, Http_Message_t::findField(m.headers(), "Accept-Language"));
    // No Connection header was sent, so keeping the connection is what HTTP/1.1 implies.
    EXPECT_TRUE(s.keepAlive);
    EXPECT_EQ(1u, s.major);
    EXPECT_EQ(1u, s.minor);
    EXPECT_FALSE(s.isOptions);
}

TEST(HttpMessage, FormPostsWithLengthAndChunked) {
    using F = std::tuple<std::string, std::string, int>;
    {
        Http_Message_t m;
        ASSERT_EQ(kFormPost.size(), m.execute(kFormPost.data(), kFormPost.size()));
        ASSERT_EQ(unsigned(HPE_OK), m.errorNumber());
        EXPECT_EQ(kFormBody.size(), m.contentLength());
        // Parsing the fields does not use the body up; the raw bytes remain available beside them,
        // still escaped.
        EXPECT_EQ(kFormBody.size(), m.body().size());
        EXPECT_EQ((std::vector<F>{{"name",
                                   "J\xC3\xB5"
                                   "ao",
                                   1},
                                  {"age", "42", 1},
                                  {"note", "a=b=c", 1},
                                  {"raw", "\xC3\xA9\xFF", 1}}),
                  snap(m).form);
    }
    {
        // The fields cross chunk boundaries, an escape is cut between two chunks,
        // and the last field ends with the message.
        Http_Message_t m;
        ASSERT_EQ(kChunkedFormPost.size(),
                  m.execute(kChunkedFormPost.data(), kChunkedFormPost.size()));
        ASSERT_EQ(unsigned(HPE_OK), m.errorNumber());
        // A chunked message announces no length, so this remains 0 however long the body turns
        // out; its size has to be taken from body().
        EXPECT_EQ(0u, m.contentLength());
        EXPECT_EQ("name=Joao&x=%41z&last", std::string(m.body().begin(), m.body().end()));
        EXPECT_EQ((std::vector<F>{{"name", "Joao", 1}, {"x", "Az", 1}, {"last", "", 0}}),
                  snap(m).form);
    }
    {
        // Chunked, the last field has a value that runs to the end.
        const std::string stream = "POST /c HTTP/1.1\r\n"
                                   "Content-Type: application/x-www-form-urlencoded\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n"
                                   "3\r\na=1\r\n2\r\n23\r\n0\r\n\r\n";
        Http_Message_t m;
        ASSERT_EQ(stream.size(), m.execute(stream.data(), stream.size()));
        // The value is collected from two chunks, "1" and "23", and nothing but the end of the
        // message closes the field.
        EXPECT_EQ((std::vector<F>{{"a", "123", 1}}), snap(m).form);
    }
    {
        // A later field of the same name replaces the value.
        const std::string stream = "POST /d HTTP/1.1\r\n"
                                   "Content-Type: application/x-www-form-urlencoded\r\n"
                                   "Content-Length: 11\r\n\r\n"
                                   "k=1&K=2&j=3";
        Http_Message_t m;
        ASSERT_EQ(stream.size(), m.execute(stream.data(), stream.size()));
        // The first spelling "k" and its place ahead of "j" are kept while the value becomes "2".
        // Headers behave differently: there a repeated name adds to the value.
        EXPECT_EQ((std::vector<F>{{"k", "2", 1}, {"j", "3", 1}}), snap(m).form);
    }
    {
        // Not a form: the body stays a body.
        Http_Message_t m;
        ASSERT_EQ(kTextPost.size(), m.execute(kTextPost.data(), kTextPost.size()));
        EXPECT_TRUE(m.formFields().empty());
        EXPECT_EQ("a=1&b=2\r\n", std::string(m.body().begin(), m.body().end()));
    }
}

TEST(HttpMessage, PipelinedMessagesOneByOne) {
    // The same object takes all three messages, so each must start with the fields and flags of
    // the previous one cleared.
    Http_Message_t m;
    std::vector<Snapshot> all = feed(m, kPipelined, kPipelined.size());
    ASSERT_EQ(3u, all.size());
    EXPECT_EQ("/one", all[0].path);
    EXPECT_EQ(1u, all[0].form.size());
    EXPECT_EQ("OPTIONS", all[1].method);
    EXPECT_TRUE(all[1].isOptions);
    EXPECT_TRUE(all[1].form.empty()); // nothing left over from the first message
    EXPECT_EQ("POST", all[2].method);
    EXPECT_FALSE(all[2].isOptions);
    EXPECT_FALSE(all[2].keepAlive); // HTTP/1.0 without keep-alive
    EXPECT_EQ(2u, all[2].form.size());
}

TEST(HttpMessage, OutcomeNumbersByName) {
    Http_Message_t m;
    // Without a record every accessor says so.
    EXPECT_EQ(0xFFFFFFFFu, m.errorNumber());
    EXPECT_EQ(0xFFFFFFFFu, m.statusCode());
    EXPECT_STREQ("", m.errorName());
    EXPECT_FALSE(m.shouldKeepAlive());

    // A null pointer is turned away whatever the size says, and a size of 0 is turned away with a
    // valid pointer below. Neither takes a byte.
    EXPECT_EQ(0u, m.execute(nullptr, 10));
    EXPECT_EQ(unsigned(HPE_UNKNOWN), m.errorNumber());
    EXPECT_STREQ("HPE_UNKNOWN", m.errorName());
    EXPECT_EQ(0u, m.execute("x", 0));
    EXPECT_EQ(unsigned(HPE_UNKNOWN), m.errorNumber());

    // Our own numbers do not hold up the next run.
    const std::string head = "GET /p HTTP/1.1\r\nHo";
    EXPECT_EQ(head.size(), m.execute(head.data(), head.size()));
    EXPECT_EQ(unsigned(HPE_MSG_INCOMPLETE), m.errorNumber());
    EXPECT_STREQ("HPE_MSG_INCOMPLETE", m.errorName());
    const std::string rest = "st: h\r\n\r\n";
    EXPECT_EQ(rest.size(), m.execute(rest.data(), rest.size()));
    EXPECT_EQ(unsigned(HPE_OK), m.errorNumber());
    EXPECT_STREQ("HPE_OK", m.errorName());
    EXPECT_EQ("/p", std::string(m.path()));

    // A stream error stays until the message is made afresh.
    const std::string bad = "BREW /pot HTTP/1.1\r\n\r\n";
    m.execute(bad.data(), bad.size());
    EXPECT_EQ(unsigned(HPE_INVALID_METHOD), m.errorNumber());
    EXPECT_STREQ("HPE_INVALID_METHOD", m.errorName());
    const std::string good = "GET / HTTP/1.1\r\n\r\n";
    // Nothing is taken and the number remains, so a caller cannot slip past a broken stream by
    // feeding a valid request.
    EXPECT_EQ(0u, m.execute(good.data(), good.size()));
    EXPECT_EQ(unsigned(HPE_INVALID_METHOD), m.errorNumber());
    // No data answers 29 after a stream error too, and the stream stays stopped.
    EXPECT_EQ(0u, m.execute(nullptr, 0));
    EXPECT_EQ(unsigned(HPE_UNKNOWN), m.errorNumber());
    // The number now reads HPE_UNKNOWN, but the stream is still stopped: the latest number alone
    // does not tell whether the message can go on. Only reinit below makes it usable again.
    EXPECT_EQ(0u, m.execute(good.data(), good.size()));
    EXPECT_EQ(unsigned(HPE_UNKNOWN), m.errorNumber());
    m.reinit();
    EXPECT_EQ(good.size(), m.execute(good.data(), good.size()));
    EXPECT_EQ(unsigned(HPE_OK), m.errorNumber());

    // An answer's status code.
    Http_Message_t a;
    a.execute(kAnswer.data(), kAnswer.size());
    EXPECT_EQ(404u, a.statusCode());
    // The answer is HTTP/1.1, but its "Connection: close" overrides the default.
    EXPECT_FALSE(a.shouldKeepAlive());
    EXPECT_EQ("hello", std::string(a.body().begin(), a.body().end()));

    // A full reset forgets the record.
    a.reset(true);
    // Back to the state before the first execute, with the same number that a new message reports.
    EXPECT_EQ(0xFFFFFFFFu, a.errorNumber());
    EXPECT_TRUE(a.body().empty());
}

TEST(HttpMessage, LimitsStopTheRun) {
    // Gives the number the stream ended with. A piece of 0 means the whole stream at once, and no
    // snapshot at all means the message never finished.
    auto run = [](const std::string& stream, uint64_t maxBody = Http_Message_t::kDefaultMaxBodySize,
                  size_t piece = 0) {
        Http_Message_t m;
        m.maxBodySize = maxBody;
        std::vector<Snapshot> s = feed(m, stream, piece ? piece : stream.size());
        return s.empty() ? unsigned(HPE_MSG_INCOMPLETE) : s.back().error;
    };
    const std::string form = "POST /f HTTP/1.1\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n";
    // Takes the length from the body itself, so a case can only fail by its limit and not by a
    // wrong Content-Length.
    auto sized = [&](const std::string& body) {
        return form + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // The number shows where a limit is noticed. A path of 2048, counting its '/', is reported at
    // the first header field, or at the end of the headers if there are none. A Content-Length of
    // 9 against a cap of 8 is refused before any body arrives, but chunks of 5 and 5 are only
    // found too long in the body. Names may have 127 characters.
    const struct {
        const char* name;
        std::string stream;
        uint64_t maxBody;
        unsigned expected;
    } cases[] = {
        {"header name of 127", "GET / HTTP/1.1\r\n" + std::string(127, 'h') + ": v\r\n\r\n",
         Http_Message_t::kDefaultMaxBodySize, unsigned(HPE_OK)},
        {"header name of 128", "GET / HTTP/1.1\r\n" + std::string(128, 'h') + ": v\r\n\r\n",
         Http_Message_t::kDefaultMaxBodySize, unsigned(HPE_CB_header_field)},
        {"path of 2047", "GET /" + std::string(2046, 'p') + " HTTP/1.1\r\nHost: h\r\n\r\n",
         Http_Message_t::kDefaultMaxBodySize, unsigned(HPE_OK)},
        {"path of 2048", "GET /" + std::string(2047, 'p') + " HTTP/1.1\r\nHost: h\r\n\r\n",
         Http_Message_t::kDefaultMaxBodySize, unsigned(HPE_CB_header_field)},
        {"path of 2048 without headers", "GET /" + std::string(2047, 'p') + " HTTP/1.1\r\n\r\n",
         Http_Message_t::kDefaultMaxBodySize, unsigned(HPE_CB_headers_complete)},
        {"query name of 127", "GET /?" + std::string(127, 'q') + "=1 HTTP/1.1\r\n\r\n",
         Http_Message_t::kDefaultMaxBodySize, unsigned(HPE_OK)},
        {"query name of 128", "GET /?" + std::string(128, 'q') + "=1 HTTP/1.1\r\n\r\n",
         Http_Message_t::kDefaultMaxBodySize, unsigned(HPE_CB_headers_complete)},
        {"form name of 128", sized(std::string(128, 'f') + "=1"),
         Http_Message_t::kDefaultMaxBodySize, unsigned(HPE_CB_body)},
        {"bare form name of 128", sized(std::string(128, 'f')), Http_Message_t::kDefaultMaxBodySize,
         unsigned(HPE_CB_body)},
        {"body at the cap", sized("a=123456"), 8, unsigned(HPE_OK)},
        {"length over the cap", sized("a=1234567"), 8, unsigned(HPE_CB_headers_complete)},
        {"chunked body over the cap",
         "POST /c HTTP/1.1\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n",
         8, unsigned(HPE_CB_body)},
        {"too many form fields", sized([] {
             // Builds "f0=v&f1=v" and so on up to f1024, which is 1025 distinct names; repeated
             // names would replace each other and not add up.
             std::string b;
             for (int i = 0; i < 1025; ++i)
                 b += (i ? "&f" : "f") + std::to_string(i) + "=v";
             return b;
         }()),
         Http_Message_t::kDefaultMaxBodySize, unsigned(HPE_CB_body)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, run(c.stream, c.maxBody));
        // Byte by byte the limits must give the same number, so they have to count the whole
        // element and not the piece at hand.
        EXPECT_EQ(c.expected, run(c.stream, c.maxBody, 1));
    }
}

// ---------------------------------------------------------------- log lines

std::mutex linesLock;
// Filled by capture and emptied by takeLines, both under linesLock, since a log callback may come
// from another thread.
std::vector<std::string> lines;

// Copies the line by its length, so it need not end in a NUL and may be reused by the logger after
// the call.
void capture(const char* line, unsigned length) {
    std::lock_guard<std::mutex> g(linesLock);
    lines.emplace_back(line, length);
}

// Swapping empties the shared list under the lock, so each call returns only the lines logged
// since the previous one.
std::vector<std::string> takeLines() {
    std::lock_guard<std::mutex> g(linesLock);
    std::vector<std::string> out;
    out.swap(lines);
    return out;
}

// Looks for the level and the text together, as in " W nome", so a line at another level does not
// count. The text may be followed by more; an expected text is a beginning, not the whole message.
bool hasLine(const std::vector<std::string>& all, char level, const std::string& text) {
    const std::string mark = std::string(" ") + level + " " + text;
    for (const std::string& l : all) {
        if (l.find(" ZHT") != std::string::npos && l.find(mark) != std::string::npos)
            return true;
    }
    return false;
}

TEST(HttpMessage, FieldParsingIsLoggedWithControlCharactersEscaped) {
    zvn_log_init(ZVN_LOG_E | ZVN_LOG_W | ZVN_LOG_N | ZVN_LOG_D, false, capture, 0, 0);
    // Drops what setting up the log may have written, so the checks below see only the lines of
    // this message.
    takeLines();
    // The cut between the parts falls inside the value "val", which brings out the lines about an
    // incomplete value and its continuation. The second part then has an empty name between two
    // '&' and a field with an empty value.
    const std::string part1 = "p1=x&na\x01me=va";
    const std::string part2 = "l&&parentWidget=";
    const std::string head = "POST /f HTTP/1.1\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: " +
                             std::to_string(part1.size() + part2.size()) + "\r\n\r\n";
    Http_Message_t m;
    m.execute(head.data(), head.size());
    // Each part goes in with its own call; joined into one, the value would not be interrupted and
    // the two lines about it would be missing.
    m.execute(part1.data(), part1.size());
    m.execute(part2.data(), part2.size());
    ASSERT_EQ(unsigned(HPE_OK), m.errorNumber());
    std::vector<std::string> all = takeLines();
    EXPECT_TRUE(hasLine(all, 'D', "--> __parseFields"));
    EXPECT_TRUE(hasLine(all, 'N', "<-- __parseFields"));
    EXPECT_TRUE(hasLine(all, 'D', "para debug"));
    EXPECT_TRUE(hasLine(all, 'W', "__parseFields: parsing incompleto de valor: va"));
    EXPECT_TRUE(hasLine(all, 'W', "__parseFields: continuando parsing incompleto nome=na\\x01me"));
    EXPECT_TRUE(hasLine(all, 'D', "processou campo, nome: na\\x01me"));
    EXPECT_TRUE(hasLine(all, 'W', "nome de campo vazio!"));
    EXPECT_TRUE(hasLine(all, 'D', "campo parentWidget com valor vazio"));
    EXPECT_TRUE(hasLine(all, 'D', "para facilitar debug: parentWidget"));
    // The field name holds the raw byte 0x01. It may appear only as the four characters \x01, so
    // that data from a request cannot put control characters into the log.
    for (const std::string& l : all)
        EXPECT_EQ(std::string::npos, l.find('\x01')) << l;

    // 130 characters are past the 127 allowed for a name. The error line has to give the real
    // length, and the closing line of the parser is expected on this early way out too.
    const std::string tooLong = "GET /?" + std::string(130, 'n') + "=1 HTTP/1.1\r\n\r\n";
    Http_Message_t t;
    t.execute(tooLong.data(), tooLong.size());
    all = takeLines();
    EXPECT_TRUE(
        hasLine(all, 'E', "erro, tamanho invalido 130 de nome de campo em __parseFields (1)"));
    EXPECT_TRUE(hasLine(all, 'D', "<-- __parseFields (2)"));
}

} // namespace
