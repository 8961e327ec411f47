// With "zvn_http_put_field_source" set, form field names start with g (from
// the query) or p (from a body), and the letter counts against the name size.
#include "zvn/HttpMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

// The value is printed after '=' whether or not the field had one, so a bare "d" and an empty "d="
// look alike here.
std::string names(const Http_Message_t& m) {
    std::string out;
    for (const auto& f : m.formFields())
        out += std::string(f.name, size_t(f.nameLength)) + "=" + f.value + ";";
    return out;
}

TEST(HttpMessageFieldSource, NamesCarryTheirSourceLetter) {
    // The variable has to be in the environment before the program starts; this test does not set
    // it and stops without it.
    ASSERT_NE(nullptr, std::getenv("zvn_http_put_field_source"));
    // The part "=x" has no name and yields no field, not even one named by the letter alone.
    const std::string body = "b=2&=x&c";
    const std::string stream = "POST /f?a=1&d HTTP/1.1\r\n"
                               "Content-Type: application/x-www-form-urlencoded\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    // Feeding single bytes checks that the letter is added once per field, not once per piece.
    for (size_t piece : {stream.size(), size_t(1)}) {
        Http_Message_t m;
        for (size_t off = 0; off < stream.size(); off += piece)
            m.execute(stream.data() + off, std::min(piece, stream.size() - off));
        ASSERT_EQ(unsigned(HPE_OK), m.errorNumber());
        EXPECT_EQ("ga=1;gd=;pb=2;pc=;", names(m));
        // Lookup ignores case and needs the letter as part of the name.
        EXPECT_NE(nullptr, Http_Message_t::findField(m.formFields(), "GA"));
    }
}

TEST(HttpMessageFieldSource, TheLetterCountsAgainstTheNameSize) {
    // 126 characters and the letter make 127, the longest name accepted; 127 and the letter make
    // 128 and stop the run.
    for (size_t length : {size_t(126), size_t(127)}) {
        const std::string stream = "GET /?" + std::string(length, 'n') + "=1 HTTP/1.1\r\n\r\n";
        Http_Message_t m;
        m.execute(stream.data(), stream.size());
        if (length == 126) {
            ASSERT_EQ(unsigned(HPE_OK), m.errorNumber());
            ASSERT_EQ(1u, m.formFields().size());
            EXPECT_EQ(127, m.formFields()[0].nameLength);
        } else {
            EXPECT_EQ(unsigned(HPE_CB_headers_complete), m.errorNumber());
        }
    }
}

} // namespace
