/*
 * Checks the containers that hold HTTP settings: status rows, sites with their dynamic requests,
 * content types, single text values and the set of file extensions. Apart from one look at the
 * global extension set, the tests build their own container, fill it and compare what the lookups
 * return, above all for unknown, empty, repeated and differently spelled keys. A URL is matched in
 * two steps: the site table yields a site, and that site's own list yields the dynamic request.
 * Three tests let reader threads run against a writing main thread; the readers count wrong values
 * in an atomic, which is checked after they are joined.
 */
#include "zvn/HttpParms.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// A newly built table already holds its rows, and get() answers an unlisted code with a fallback
// entry instead of null, so a caller can use the result without a check.
TEST(HttpStatus, BuiltInRowsAndDefault) {
    HTTP_Status_t table;
    EXPECT_EQ(table.size(), 79u);
    // The probes lie outside the listed codes on both sides: 0 and -1 below them, 999 and 1306
    // above.
    for (int code : {999, 0, -1, 306 + 1000}) {
        const HTTP_SD_s* e = table.get(code);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->reason, "Unknow status");
        // Stored lengths leave out the terminating zero: "Unknow status" is 6 + 1 + 6 = 13
        // characters.
        EXPECT_EQ(e->reasonLength, 13u);
        EXPECT_STREQ(e->description, "server unknown status");
        EXPECT_EQ(e->descriptionLength, 21u);
    }
    struct Row {
        int code;
        const char* reason;
        const char* description; // null: only checked to be non-empty
    };
    const Row rows[] = {
        {100, "Continue", nullptr},
        {101, "WebSocket Protocol Handshake", "WebSocket Protocol Handshake"},
        {200, "OK",
         "The request is OK (this is the standard response for successful HTTP requests)"},
        {204, "No Content",
         "The request has been successfully processed, but is not returning any content"},
        {302, "Found", "resource found"},
        {304, "Not Modified",
         "Indicates that the resource has not been modified since the version specified by the "
         "request headers"},
        {400, "Bad Request", "The request cannot be fulfilled due to bad syntax"},
        {404, "Not Found",
         "The requested page could not be found but may be available again in the future"},
        {406, "Not Acceptable",
         "The requested resource is only capable of generating content not acceptable according to "
         "the Accept headers sent in the request."},
        {413, "Payload Too Large", nullptr},
        {417, "Expectation Failed",
         "The server cannot meet the requirements of the Expect request-header field."},
        {418, "I'm a teapot", ""},
        {420, "Method Failure", "to be used when a method failed"},
        {450, "Blocked by Windows Parental Controls", nullptr},
        {498, "Token expired/invalid", nullptr},
        {500, "Internal Server Error",
         "A generic error message, given when no more specific message is suitable"},
        {520, "Unknown Error",
         "These error is essentially a \u201c"
         "catch - all\u201d response for when the server returns something unexpected"},
        {522, "Origin Connection Time-out", nullptr},
        {599, "Network connect timeout error", nullptr},
    };
    for (const auto& r : rows) {
        const HTTP_SD_s* e = table.get(r.code);
        EXPECT_STREQ(e->reason, r.reason) << r.code;
        EXPECT_EQ(e->reasonLength, std::strlen(r.reason)) << r.code;
        if (r.description) {
            EXPECT_STREQ(e->description, r.description) << r.code;
        }
        // Measured on the text the table returns, not on the expected one, so rows with a null
        // description here are covered too. For 418 both sides are 0.
        EXPECT_EQ(e->descriptionLength, std::strlen(e->description)) << r.code;
    }
    // Every row but 418 carries a description.
    for (const auto& [code, e] : table) {
        if (code != 418) {
            EXPECT_GT(e->descriptionLength, 0u) << code;
        }
    }
}

// add() on a listed code overwrites that row, so the count stays at 79; the new code 90 then
// raises it to 80.
TEST(HttpStatus, AddReplacesRow) {
    HTTP_Status_t table;
    table.add(404, "Gone Fishing", "nobody home");
    EXPECT_STREQ(table.get(404)->reason, "Gone Fishing");
    EXPECT_EQ(table.get(404)->descriptionLength, 11u);
    // The description is kept as given: the %d comes back unexpanded, and filling it in is left to
    // whoever uses the row.
    table.add(90, "Session", "session %d");
    EXPECT_STREQ(table.get(90)->description, "session %d");
    EXPECT_EQ(table.size(), 80u);
}

TEST(HttpSites, OnlyRootSite) {
    HTTP_Sites sites;
    HTTP_Site* root = sites.addSite("/", "", "", nullptr);
    // The root counts as depth 1 and a path segment adds one, so "/a" has depth 2 and "/app/sub/x"
    // has depth 4 in the tests below.
    EXPECT_EQ(sites.maxDepth, 1u);
    // Starts as true so that the check for false proves that find() writes the flag.
    bool withoutSlash = true;
    for (const char* url : {"/", "/a", "/a/b/c.html", "/ajax"}) {
        EXPECT_EQ(sites.find(url, withoutSlash), root) << url;
        EXPECT_FALSE(withoutSlash);
        EXPECT_EQ(sites.findByPath(url), root) << url;
    }
    // Even a root site takes no path that lacks the leading slash, and the empty path finds
    // nothing either.
    EXPECT_EQ(sites.findByPath("abc"), nullptr);
    EXPECT_EQ(sites.findByPath(""), nullptr);
    EXPECT_EQ(sites.find("abc", withoutSlash), nullptr);
}

// Without a registered site there is no fallback entry as in the status table: both lookups give
// null, which callers have to handle.
TEST(HttpSites, NoSiteFindsNothing) {
    HTTP_Sites sites;
    bool withoutSlash;
    EXPECT_EQ(sites.find("/x", withoutSlash), nullptr);
    EXPECT_EQ(sites.findByPath("/"), nullptr);
}

// The longest registered path that ends at a segment border wins. The flag reports a URL that
// equals a site's path without a slash behind it; for "/" itself it is false.
TEST(HttpSites, FindWithDepths) {
    HTTP_Sites sites;
    // Three spellings of one directory, with backslashes, with a closing slash or without, all end
    // up as "C:/www/", so a file name can be appended directly.
    HTTP_Site* root = sites.addSite("/", "C:\\www", "index.html", nullptr);
    HTTP_Site* app = sites.addSite("/app/", "C:\\www\\", "", nullptr);
    HTTP_Site* deep = sites.addSite("/app/sub/x", "C:/www/", "", nullptr);
    EXPECT_EQ(sites.maxDepth, 4u);
    // Registered as "/app/", but stored without the closing slash.
    EXPECT_EQ(app->path, "/app");
    EXPECT_EQ(root->rootPath, "C:/www/");
    EXPECT_EQ(app->rootPath, "C:/www/");
    EXPECT_EQ(deep->rootPath, "C:/www/");
    EXPECT_EQ(root->defaultPage, "index.html");

    struct Case {
        const char* url;
        HTTP_Site* site;
        bool withoutSlash;
    };
    // "/apple" begins with the letters of "/app" but is another segment, so it goes to the root.
    // "/app/sub" is just a part of the path "/app/sub/x" and therefore belongs to "/app".
    const Case cases[] = {
        {"/app", app, true},          {"/app/", app, false},         {"/app/x/y", app, false},
        {"/apple", root, false},      {"/app/sub", app, false},      {"/app/sub/x", deep, true},
        {"/app/sub/x/", deep, false}, {"/app/sub/x/y", deep, false}, {"/", root, false},
        {"/other/app", root, false},
    };
    for (const auto& c : cases) {
        // Preset to the opposite of the expected value, so a find() that leaves the flag untouched
        // fails the case.
        bool withoutSlash = !c.withoutSlash;
        EXPECT_EQ(sites.find(c.url, withoutSlash), c.site) << c.url;
        EXPECT_EQ(withoutSlash, c.withoutSlash) << c.url;
    }
}

// A site also takes the URLs below its path, but without a "/" site there is no catch-all, and a
// URL outside the registered paths gives null.
TEST(HttpSites, DepthLimitsTheCandidates) {
    HTTP_Sites sites;
    HTTP_Site* a = sites.addSite("/a", "", "", nullptr); // depth 2
    EXPECT_EQ(sites.maxDepth, 2u);
    EXPECT_EQ(sites.findByPath("/a/b"), a);
    // Not registered: "/" is no site, and /a/b lies beyond the depth.
    EXPECT_EQ(sites.findByPath("/b/c"), nullptr);
    // Once the longer path is registered, "/a/b/c" goes to it rather than to "/a", although "/a"
    // was there first.
    HTTP_Site* ab = sites.addSite("/a/b", "", "", nullptr);
    EXPECT_EQ(sites.findByPath("/a/b/c"), ab);
}

TEST(HttpSites, PathAndRootPathForms) {
    HTTP_Sites sites;
    // One closing slash is dropped, not all: "/app//" becomes "/app/", and the slash that remains
    // makes it depth 3 instead of 2.
    EXPECT_EQ(sites.addSite("/app//", "", "", nullptr)->path, "/app/");
    EXPECT_EQ(sites.maxDepth, 3u);
    // An empty root path stays empty. Appending the usual slash would turn it into "/", the top of
    // the file system.
    EXPECT_EQ(sites.addSite("/x", "", "", nullptr)->rootPath, "");
    // An empty site path is accepted too and leaves maxDepth as it was.
    EXPECT_EQ(sites.addSite("", "a\\b", "", nullptr)->rootPath, "a/b/");
    EXPECT_EQ(sites.maxDepth, 3u);
}

// addSite() on a taken path returns a separate object, neither null nor the registered site. A
// caller can go on filling it, and nothing of that reaches the lookups.
TEST(HttpSites, RegisteringAPathAgainKeepsTheFirstSite) {
    HTTP_Sites sites;
    HTTP_Site* first = sites.addSite("/", "C:/one", "", nullptr);
    first->addDynamicRequest("/ajax", "*");
    first->defaultPage = "index.html";
    // Each reload registers "/" again and works on what it gets back.
    for (int reload = 0; reload < 3; ++reload) {
        HTTP_Site* again = sites.addSite("/", "C:/two", "", nullptr);
        ASSERT_NE(again, nullptr);
        EXPECT_NE(again, first);
        again->addDynamicRequest("/ajax", "*");
        again->defaultPage = "other.html";
    }
    EXPECT_EQ(sites.size(), 1u);
    bool withoutSlash;
    EXPECT_EQ(sites.find("/x", withoutSlash), first);
    EXPECT_EQ(first->rootPath, "C:/one/");
    EXPECT_EQ(first->defaultPage, "index.html");
    // Had the three reloads reached the first site, its list would hold four entries.
    EXPECT_EQ(first->dynamicRequests.size(), 1u);
    // The refused sites are released with the table (LeakSanitizer checks).
}

// The second argument selects the kind of match: "*" makes a prefix entry with exact 0, while
// "POST" and the empty text match the whole URL.
TEST(HttpDynamicRequests, PrefixAndExactMatches) {
    HTTP_Sites sites;
    HTTP_Site* root = sites.addSite("/", "", "", nullptr);
    HTTP_Site* app = sites.addSite("/app", "", "", nullptr);
    root->addDynamicRequest("/ajax", "*");
    app->addDynamicRequest("/ajax", "POST");
    app->addDynamicRequest("/raw", "");
    ASSERT_EQ(app->dynamicRequests.size(), 2u);
    // The entry's URL is the site's path plus the given one. For the root site nothing is put in
    // front, otherwise it would read "//ajax".
    EXPECT_EQ(app->dynamicRequests[0]->url, "/app/ajax");
    EXPECT_EQ(app->dynamicRequests[0]->exact, 1);
    EXPECT_EQ(app->dynamicRequests[0]->site, app);
    EXPECT_EQ(root->dynamicRequests[0]->url, "/ajax");
    EXPECT_EQ(root->dynamicRequests[0]->exact, 0);

    struct Case {
        const HTTP_DYN_REQ_V* list;
        const char* url;
        bool found;
    };
    // A prefix entry knows no segment border: "/ajaxy" matches "/ajax", while the site search
    // keeps "/apple" apart from "/app". The prefix has to stand at the start, so "/x/ajax" is not
    // found.
    const Case cases[] = {
        {&root->dynamicRequests, "/ajax", true},       {&root->dynamicRequests, "/ajax/poll", true},
        {&root->dynamicRequests, "/ajaxy", true},      {&root->dynamicRequests, "/aja", false},
        {&root->dynamicRequests, "/x/ajax", false},    {&app->dynamicRequests, "/app/ajax", true},
        {&app->dynamicRequests, "/app/ajax/x", false}, {&app->dynamicRequests, "/app/raw", true},
        {&app->dynamicRequests, "/app/rawx", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.list->find(c.url) != nullptr, c.found) << c.url;

    HTTP_DYN_REQ_V empty;
    EXPECT_EQ(empty.find("/ajax"), nullptr);
}

// The order of registration decides, not the closeness of the match: "/a/b" fits both entries, and
// the prefix entry "/a" was added first. More specific entries therefore have to be added earlier.
TEST(HttpDynamicRequests, FirstRegisteredWins) {
    HTTP_DYN_REQ_V list;
    HTTP_DYN_REQ* prefix = list.add("/a", "*", nullptr);
    list.add("/a/b", "GET", nullptr);
    EXPECT_EQ(list.find("/a/b"), prefix);
}

// A lookup tries the extension as spelled, then the "*" row, then the fixed
// "application/octet-stream". Case counts here, so "JPG" misses the row "jpg".
TEST(HttpContentTypes, LookupFallsBackToStarThenDefault) {
    Content_Types_s types;
    types.add("jpg", "image/jpeg");
    EXPECT_EQ(types.find("jpg"), "image/jpeg");
    EXPECT_EQ(types.find("JPG"), "application/octet-stream");
    EXPECT_EQ(types.find(""), "application/octet-stream");
    // "*" is stored like any other row, which is why the size at the end is 2: "jpg", replaced
    // once, and "*".
    types.add("*", "text/plain");
    EXPECT_EQ(types.find("JPG"), "text/plain");
    EXPECT_EQ(types.find(std::string()), "text/plain");
    types.add("jpg", "image/x-jpeg");
    EXPECT_EQ(types.find("jpg"), "image/x-jpeg");
    EXPECT_EQ(types.size(), 2u);
}

TEST(HttpParms, Defaults) {
    HTTP_Parms parms;
    EXPECT_EQ(parms.hostName.get(), "broker");
    EXPECT_TRUE(parms.charset.empty());
    EXPECT_TRUE(parms.pageExtension.empty());
    // Asserted, because the next line dereferences the pointer.
    ASSERT_NE(parms.status, nullptr);
    EXPECT_STREQ(parms.status->get(200)->reason, "OK");
    EXPECT_EQ(parms.sites.size(), 0u);
    EXPECT_EQ(parms.dynamicRequests.size(), 0u);
    EXPECT_EQ(parms.contentTypes.find("html"), "application/octet-stream");
    parms.hostName = "server";
    std::string h = parms.hostName;
    EXPECT_EQ(h, "server");
    // These two lines compare nothing. They leave a site, a request and a header in the object, so
    // that it is also destroyed while filled.
    parms.sites.addSite("/", "", "", nullptr)->addDynamicRequest("/ajax", "*");
    parms.responseHeaders["X-A"] = "1";
}

// Three readers look values up while the main thread sets them again. The values alternate between
// known texts, so anything else a reader sees counts as bad.
TEST(HttpParms, ReloadWhileConnectionsRead) {
    HTTP_Parms parms;
    parms.charset = "utf-8";
    parms.contentTypes.add("html", "text/html");
    parms.sites.addSite("/", "/www", "", nullptr)->addDynamicRequest("/ajax", "*");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // The texts are copied into the reader's own strings, which later sets cannot
                // change during the check.
                std::string host = parms.hostName;
                std::string cs = parms.charset;
                std::string type = parms.contentTypes.find("html");
                bool ws;
                HTTP_Site* site = parms.sites.find("/ajax/poll", ws);
                // Accepts the old and the new state of each value: "text/" covers both "text/html"
                // and "text/x-html".
                if (host.empty() || (cs != "utf-8" && cs != "iso-8859-1") ||
                    type.rfind("text/", 0) != 0 || !site ||
                    !site->dynamicRequests.find("/ajax/poll"))
                    ++bad;
            }
        });
    }
    for (int reload = 0; reload < 2000; ++reload) {
        // Odd rounds set texts such as "broker-1999" and even rounds the single letter "b", so the
        // length changes with each set.
        parms.hostName = reload % 2 ? "broker-" + std::to_string(reload) : std::string("b");
        parms.charset = reload % 2 ? "utf-8" : "iso-8859-1";
        parms.contentTypes.add("html", reload % 2 ? "text/html" : "text/x-html");
        // The remainder gives 50 keys, ext0 to ext49: the table grows in the first 50 rounds, and
        // later rounds replace rows while the readers search.
        parms.contentTypes.add("ext" + std::to_string(reload % 50), "x/y");
        // "/" is taken, so this is a refused site that the readers do not find. That is why its
        // list and default page can be written without a lock here.
        HTTP_Site* site = parms.sites.addSite("/", "/www2", "", nullptr);
        site->addDynamicRequest("/ajax", "*");
        site->defaultPage = "index.html";
    }
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

// current() returns a reference to the text held in the caller's copy and refreshes it when the
// value was set anew or the copy was last used for another text.
TEST(HttpParmText, AThreadsCopyFollowsEverySetAndEveryText) {
    HTTP_Parm_Text_t host("first");
    HTTP_Parm_Text_t other("other");
    HTTP_Parm_Text_t::Copy_s copy;
    EXPECT_EQ(host.current(copy), "first");
    const std::string* kept = &host.current(copy);
    EXPECT_EQ(&host.current(copy), kept); // not taken again while unchanged
    host = "second";
    EXPECT_EQ(host.current(copy), "second");
    host = "second"; // the same text set again is a new value too
    EXPECT_EQ(host.current(copy), "second");
    // One copy read for two texts follows each.
    EXPECT_EQ(other.current(copy), "other");
    EXPECT_EQ(host.current(copy), "second");
    // A text in place of a destroyed one, at the same address, is another text.
    HTTP_Parm_Text_t::Copy_s reused;
    // Raw storage with fitting alignment, so that both objects are built at exactly the same
    // address. A copy that recognised its text by address alone would still answer "old".
    alignas(HTTP_Parm_Text_t) unsigned char room[sizeof(HTTP_Parm_Text_t)];
    auto* first = new (room) HTTP_Parm_Text_t("old");
    EXPECT_EQ(first->current(reused), "old");
    // An object made by placement new is ended by calling its destructor; the storage belongs to
    // the array and is not freed.
    first->~HTTP_Parm_Text_t();
    auto* second = new (room) HTTP_Parm_Text_t("new");
    EXPECT_EQ(second->current(reused), "new");
    second->~HTTP_Parm_Text_t();
}

TEST(HttpParmText, CopiesOfReadersFollowAReloadWithoutATornValue) {
    HTTP_Parm_Text_t host("host-0");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> sawLast{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            // Each reader owns its copy; only the text itself is shared between the threads.
            HTTP_Parm_Text_t::Copy_s copy;
            bool last = false;
            while (!stop.load() || !last) {
                // Loaded before the value: if it is true, all 1000 sets are done and the text read
                // next has to be the last one. A copy that stayed behind would keep this loop
                // running.
                const bool stopped = stop.load();
                const std::string& value = host.current(copy);
                if (value.rfind("host-", 0) != 0)
                    ++bad;
                // Once the setter has stopped, the copy reaches its last value.
                last = stopped && value == "host-1000";
            }
            ++sawLast;
        });
    for (int reload = 1; reload <= 1000; ++reload)
        host = "host-" + std::to_string(reload);
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(sawLast.load(), 3);
}

TEST(DontZipFiles, BuiltInSetAndAdditions) {
    // The global set can be extended by other code in the same process, so only a lower bound is
    // checked. The set built below has exactly 192 entries.
    EXPECT_EQ(zvn_dont_zip_files.size() >= 192u, true);
    struct Case {
        const char* ext;
        bool contained;
    };
    // Case is ignored, but the whole extension has to match: "pn" is not found although "png" is
    // in the set.
    const Case cases[] = {{"PNG", true}, {"png", true}, {"Z", true},     {"z", true},
                          {"apk", true}, {"tgz", true}, {"WoFf2", true}, {"html", false},
                          {"", false},   {"3G2", true}, {"pn", false}};
    for (const auto& c : cases)
        EXPECT_EQ(zvn_dont_zip_files.contains(c.ext), c.contained) << c.ext;

    DONT_ZIP_FILES_s own;
    EXPECT_EQ(own.size(), 192u);
    // "Html" and "html" fold to one key, so the two additions raise the size by one, from 192 to
    // 193.
    own.add("Html");
    EXPECT_TRUE(own.contains("html"));
    EXPECT_TRUE(own.contains("HTML"));
    own.add("html");
    EXPECT_EQ(own.size(), 193u);
    // Long extensions are kept whole.
    std::string longExt(300, 'Q');
    own.add(longExt.c_str());
    EXPECT_TRUE(own.contains(std::string(300, 'q').c_str()));
    EXPECT_FALSE(own.contains(std::string(299, 'q').c_str()));
    // Only the ASCII letters are lowered; the byte 0xC9 stays as it is.
    EXPECT_EQ(DONT_ZIP_FILES_s::makeKey("AbC\xC9"), "abc\xC9");
}

// An entry of the built-in set has to be found at any moment while another thread adds new ones.
TEST(DontZipFiles, ConcurrentLookupsAndAdditions) {
    DONT_ZIP_FILES_s set;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop.load())
            if (!set.contains("JPG"))
                ++bad;
    });
    for (int i = 0; i < 2000; ++i)
        set.add(std::string("x").append(std::to_string(i)).c_str());
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    // 192 built-in entries plus the 2000 new keys x0 to x1999.
    EXPECT_EQ(set.size(), 2192u);
}

} // namespace
