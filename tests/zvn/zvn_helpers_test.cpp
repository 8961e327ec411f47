// The library's free helpers: texts and numbers as a table of cases, the
// thread index under many threads, counters, identifiers, kernel-object
// handles, real child processes, real sockets on 127.0.0.1 and the event log.
#include "zvn/zvn_helpers.h"

#include "core_test_util.h"

#include "platform/eventlog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// The size passed on counts the terminator, so 10 leaves room for the nine characters of "operacao
// ". The '#' filling makes bytes that were left unwritten visible in the result, and the one spare
// byte keeps the array non-empty even for size 0.
std::string errorText(int code, unsigned size = 256) {
    std::vector<char> buf(size + 1, '#');
    zvn_error_text(code, buf.data(), size);
    return std::string(buf.data());
}

// The returned array belongs to the caller, and the unique_ptr frees it with delete[]. A null
// result becomes "<null>", so the table can tell it from an empty string.
std::string changed(const char* path, const char* ext) {
    std::unique_ptr<char[]> out(zvn_change_extension(path, ext));
    return out ? std::string(out.get()) : std::string("<null>");
}

// The brackets keep empty pieces visible: {"a", "", "b"} gives "[a][][b]", while a vector with no
// pieces gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts)
        out += "[" + p + "]";
    return out;
}

// Reduces a comparison result to its sign, because the cases rely only on the order and not on how
// large the number is.
std::string sign(int v) {
    return v < 0 ? "<" : v > 0 ? ">" : "=";
}

// The by-value parameter gives the in-place functions a modifiable string even when a case passes
// a literal. The reference that f answers is copied into the return value before text goes out of
// scope.
std::string withString(std::string text, std::string& (*f)(std::string&)) {
    return f(text);
}

std::string padded(std::string text, int width, bool left) {
    return left ? zvn_pad_left(text, width, '*') : zvn_pad_right(text, width, '*');
}

TEST(Helpers, TextAndNumberCases) {
    // Each case stores a callable instead of a result, so the helper runs inside the loop below
    // and a mismatch is reported under the case's name.
    const struct {
        const char* name;
        std::function<std::string()> actual;
        std::string expected;
    } cases[] = {
        {"error 0", [] { return errorText(0); }, ""},
        {"error -5", [] { return errorText(-5); }, "erro interno na lib de comunicacao"},
        {"error INT_MIN", [] { return errorText(INT_MIN); }, "erro interno na lib de comunicacao"},
        {"error 10054", [] { return errorText(10054); }, "operacao em conexao fechada remotamente"},
        {"error 64", [] { return errorText(64); }, "operacao em conexao fechada remotamente"},
        {"error 121", [] { return errorText(121); }, "expirou timeout da operacao"},
        {"error 995", [] { return errorText(995); }, "operacao em conexao fechada localmente"},
        {"error 1225", [] { return errorText(1225); }, "aplicacao remota nao esta' no ar"},
        {"error 1232", [] { return errorText(1232); }, "host inacessivel"},
        {"error 10048", [] { return errorText(10048); }, "porta TCP ja' esta' em uso"},
        {"error 11001", [] { return errorText(11001); }, "nome do host nao encontrado"},
        {"error 5 from the system", [] { return errorText(5); }, "Access is denied."},
        {"error cut to 9", [] { return errorText(10054, 10); }, "operacao "},
        {"system text cut to 4", [] { return errorText(5, 5); }, "Acce"},
        {"error into 1 byte", [] { return errorText(10054, 1); }, ""},
        {"int -5 width 4", [] { return zvn_int_text(-5, 4, '0'); }, "00-5"},
        {"int 0", [] { return zvn_int_text(0, 0, ' '); }, "0"},
        {"int INT_MIN", [] { return zvn_int_text(INT_MIN, 0, ' '); }, "-2147483648"},
        {"int INT_MAX", [] { return zvn_int_text(INT_MAX, 12, ' '); }, "  2147483647"},
        {"int negative width", [] { return zvn_int_text(7, -3, '0'); }, "7"},
        {"uint 42 width 5",
         [] {
             // The old content must be replaced, not extended: 42 in width 5 is three blanks and
             // two digits, with no trace of "old".
             std::string out = "old";
             return zvn_uint_text_into(42, out, 5, ' ');
         },
         "   42"},
        {"uint of -1",
         [] {
             // The argument is taken as unsigned, so -1 becomes 2^32 - 1, which is 4294967295.
             std::string out;
             return zvn_uint_text_into(-1, out, 0, ' ');
         },
         "4294967295"},
        {"hex 255 lower", [] { return zvn_hex_text(255, true, 4, '0'); }, "00ff"},
        {"hex 255 upper", [] { return zvn_hex_text(255, false, 4, '0'); }, "00FF"},
        {"hex 0", [] { return zvn_hex_text(0, false, 0, '0'); }, "0"},
        {"hex max", [] { return zvn_hex_text(0xFFFFFFFFu, true, 2, '0'); }, "ffffffff"},
        {"escape", [] { return zvn_escape_text("a\x01\\", 3); }, "a\\001\\\\"},
        {"escape line ends and tab", [] { return zvn_escape_text("a\r\n\tb", 5); }, "a\r\n\tb"},
        {"escape high bytes", [] { return zvn_escape_text("\x80\xFF\x7F", 3); }, "\\128\\255\\127"},
        {"escape NUL", [] { return zvn_escape_text("a\0b", 3); }, "a\\000b"},
        {"escape null data", [] { return zvn_escape_text(nullptr, 4); }, ""},
        {"bytes hex", [] { return zvn_bytes_hex_text("\x00\xFF\x10\x80", 4); }, "00FF1080"},
        {"bytes hex negative length", [] { return zvn_bytes_hex_text("ab", -1); }, ""},
        {"extension replaced", [] { return changed("dir/name.txt", "bak"); }, "dir/name.bak"},
        {"extension added", [] { return changed("dir/name", "bak"); }, "dir/name.bak"},
        {"extension kept", [] { return changed("a.b.c", nullptr); }, "a.b.c"},
        {"last of several dots", [] { return changed("a.b.c", "d"); }, "a.b.d"},
        {"dot in a folder", [] { return changed("dir.x/name", "bak"); }, "dir.x/name.bak"},
        {"trailing dot", [] { return changed("name.", "bak"); }, "name.bak"},
        {"empty path", [] { return changed("", nullptr); }, "<null>"},
        {"null path", [] { return changed(nullptr, "bak"); }, "<null>"},
        {"collapse", [] { return withString("a    b", zvn_collapse_blanks); }, "a b"},
        {"collapse ends", [] { return withString("  a  b  ", zvn_collapse_blanks); }, " a b "},
        {"collapse keeps tabs", [] { return withString("a\t\tb", zvn_collapse_blanks); }, "a\t\tb"},
        {"trim", [] { return withString("\t\n\v\f\r a b \r\n", zvn_trim); }, "a b"},
        {"trim left", [] { return withString("  a  ", zvn_trim_left); }, "a  "},
        {"trim right", [] { return withString("  a  ", zvn_trim_right); }, "  a"},
        {"trim keeps high bytes",
         [] {
             // The literal is split because a hex escape swallows every hex digit after it:
             // written in one piece, "\xA0a" would be read as the single escape \xA0a. The bytes
             // A0 and 85 count as blanks in some character sets, but trimming has to leave them
             // alone.
             return withString("\xA0"
                               "a\x85",
                               zvn_trim);
         },
         "\xA0"
         "a\x85"},
        {"trim all blank", [] { return withString(" \t ", zvn_trim); }, ""},
        {"pad left", [] { return padded("ab", 5, true); }, "***ab"},
        {"pad right", [] { return padded("ab", 5, false); }, "ab***"},
        {"pad shorter width", [] { return padded("abc", 2, true); }, "abc"},
        {"pad negative width", [] { return padded("abc", -9, false); }, "abc"},
        {"split", [] { return joined(zvn_split("a,,b,", ',', false)); }, "[a][][b]"},
        {"split skip empty", [] { return joined(zvn_split(",a,,b,", ',', true)); }, "[a][b]"},
        {"split leading", [] { return joined(zvn_split(",a", ',', false)); }, "[][a]"},
        {"split empty", [] { return joined(zvn_split("", ',', false)); }, ""},
        {"split into empties first",
         [] {
             // The vector starts with an element to show that earlier contents are dropped before
             // the new pieces go in.
             std::vector<std::string> parts{"old"};
             zvn_split_into("x", ',', parts, false);
             return joined(parts);
         },
         "[x]"},
        {"stricmp equal", [] { return sign(zvn_stricmp("HeLLo", "hello")); }, "="},
        {"stricmp less", [] { return sign(zvn_stricmp("a", "B")); }, "<"},
        {"stricmp prefix", [] { return sign(zvn_stricmp("ab", "A")); }, ">"},
        {"stricmp high bytes not folded", [] { return sign(zvn_stricmp("\xC4", "\xE4")); }, "<"},
        {"stricmp high above ASCII", [] { return sign(zvn_stricmp("\x80", "z")); }, ">"},
        {"stricmp null", [] { return sign(zvn_stricmp(nullptr, "a")); }, "<"},
        {"stricmp nulls",
         [] {
             // The casts give both nulls the type const char*, so this call takes the pointer form
             // and not the std::string one used in the next case. Two nulls are equal, whereas one
             // null sorts before any text, as the case above shows.
             return sign(
                 zvn_stricmp(static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)));
         },
         "="},
        {"stricmp strings", [] { return sign(zvn_stricmp(std::string("X"), std::string("x"))); },
         "="},
        {"strnicmp", [] { return sign(zvn_strnicmp("abcX", "ABCy", 3)); }, "="},
        {"strnicmp 4", [] { return sign(zvn_strnicmp("abcX", "ABCy", 4)); }, "<"},
        {"id text",
         [] {
             // Multiplying by 17 gives bytes whose two hex digits both equal their index: 1 is
             // 0x11, 10 is 0xAA, 15 is 0xFF. A swapped or skipped byte would therefore stand out
             // in the text.
             unsigned char b[16];
             for (int i = 0; i < 16; ++i)
                 b[i] = static_cast<unsigned char>(i * 17);
             return zvn_id_text(b);
         },
         "[00112233-44556677-8899AABB-CCDDEEFF]"},
        {"id text of a short string", [] { return zvn_id_text(std::string("\xAB\x01", 2)); },
         "[AB010000-00000000-00000000-00000000]"},
        {"id text of a long string", [] { return zvn_id_text(std::string(20, '\xFF')); },
         "[FFFFFFFF-FFFFFFFF-FFFFFFFF-FFFFFFFF]"},
        {"hex4",
         [] {
             // The leading "x" must survive, since this helper appends. The bytes 0A and 00 check
             // that both digits are written even when the first is zero.
             std::string out = "x";
             const unsigned char b[4] = {0x0A, 0xB0, 0xFF, 0x00};
             zvn_append_hex4(out, b);
             return out;
         },
         "x0AB0FF00"},
    };
    // A failed case does not stop the loop, so one run reports every mismatch in the table.
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, c.actual()) << c.name;
}

TEST(Helpers, BuffersOfSizeZeroAreNeverWritten) {
    char buf[4] = {'#', '#', '#', '#'};
    zvn_error_text(10054, buf, 0);
    zvn_error_text(0, buf, 0);
    zvn_module_directory(buf, 0);
    // As with snprintf, the answer is the length of the full text, 7 here, even when nothing may
    // be stored. A negative size is treated like zero.
    EXPECT_EQ(7, zvn_snprintf(buf, 0, "%s", "1234567"));
    EXPECT_EQ(7, zvn_snprintf(buf, -5, "%s", "1234567"));
    // The explicit length is needed because these four bytes hold no terminator; a plain string
    // conversion would read past the array.
    EXPECT_EQ(std::string(4, '#'), std::string(buf, 4));
    // "hello world" needs 11 characters, but size 4 stores three of them and the NUL.
    EXPECT_EQ(11, zvn_snprintf(buf, 4, "hello %s", "world"));
    EXPECT_STREQ("hel", buf);

    // Eight bytes hold seven characters and the NUL, so the result must be the first seven
    // characters of the full directory, or all of it if it is shorter.
    char dir[8];
    zvn_module_directory(dir, sizeof dir);
    EXPECT_EQ(zvn_module_directory_string().substr(0, 7), std::string(dir));
}

TEST(Helpers, DateAndTimeTexts) {
    // The expected texts are UTC, so the zone is pinned here; tzset makes the C library take up
    // the changed variable. The setting stays in force for the tests that run later in this
    // process.
    setenv("TZ", "UTC", 1);
    tzset();
    // The sizes are exact: "14/11/2023" is 10 characters plus the NUL, "22:13:20" is 8 plus the
    // NUL.
    char date[11], clock[9];
    // 1700000000 is 19675 whole days of 86400 seconds plus 80000 seconds, and 80000 is 22 hours,
    // 13 minutes and 20 seconds.
    EXPECT_STREQ("14/11/2023", zvn_date_text(1700000000, date));
    EXPECT_STREQ("22:13:20", zvn_time_text(1700000000, clock));
    EXPECT_STREQ("01/01/1970", zvn_date_text(0, date));
    EXPECT_STREQ("00:00:00", zvn_time_text(0, clock));
}

TEST(Helpers, StrtokKeepsItsPlaceForEachThread) {
    // The separators at the start, doubled in the middle and at the end must yield no empty
    // tokens, so this text gives just a, b and c. Either of the two characters separates.
    char text[] = ",a,,b;c;";
    std::vector<std::string> mine;
    mine.push_back(zvn_strtok(text, ",;"));
    // Another thread tokenising its own text in between changes nothing here.
    std::thread([] {
        // This thread is joined before the loop below continues, so its calls fall between the
        // first and second token of the outer text. It also stops with "z" unread, leaving an
        // unfinished position behind that must not leak into the other thread.
        char other[] = "x y z";
        EXPECT_STREQ("x", zvn_strtok(other, " "));
        EXPECT_STREQ("y", zvn_strtok(nullptr, " "));
    }).join();
    // A null text means "go on from where this thread stopped", so the first call must pass the
    // text itself.
    while (char* t = zvn_strtok(nullptr, ",;"))
        mine.push_back(t);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), mine);
    // Asking again after the end keeps answering null, and so does a text made of separators
    // alone.
    EXPECT_EQ(nullptr, zvn_strtok(nullptr, ",;"));
    char blanks[] = ",,,";
    EXPECT_EQ(nullptr, zvn_strtok(blanks, ","));
}

// Runs n threads that each ask for their index twice, all alive at the same
// time; answers their indexes once every thread has asked.
std::vector<unsigned short> indexesOfLiveThreads(int n) {
    // The mutex guards asked, release and got. One condition variable serves both directions: the
    // workers announce that they have asked, and the calling thread announces the release, which
    // is why both sides use notify_all with a predicate.
    std::mutex m;
    std::condition_variable cv;
    int asked = 0;
    bool release = false;
    std::vector<unsigned short> got(size_t(n), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        // i is captured by value because the loop goes on changing it. The other variables are
        // captured by reference, which holds only because every thread is joined before this
        // function returns.
        threads.emplace_back([&, i] {
            unsigned short first = zvn_thread_index();
            unsigned short again = zvn_thread_index();
            EXPECT_EQ(first, again);
            // The lock is taken after both index calls, so the threads ask for their indexes
            // concurrently and not one by one.
            std::unique_lock<std::mutex> l(m);
            got[size_t(i)] = first;
            ++asked;
            cv.notify_all();
            // Stay alive (holding the index) until every thread has asked.
            EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return release; }));
        });
    }
    {
        // The inner scope gives up the mutex before the joins. A worker must take it again to
        // return from its wait, so joining while still holding it would deadlock. The release is
        // set even when the wait runs out after 30 seconds, so a failure still lets the workers
        // finish.
        std::unique_lock<std::mutex> l(m);
        EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return asked == n; }));
        release = true;
        cv.notify_all();
    }
    for (auto& t : threads)
        t.join();
    return got;
}

TEST(Helpers, ThreadIndexForSixtyFiveThreads) {
    // Asking here first makes this thread hold one of the 64 indexes before the others start. The
    // counts below depend on it: 66 live threads for 64 indexes leave two without.
    const unsigned short mine = zvn_thread_index();
    ASSERT_LT(mine, 64);
    EXPECT_EQ(mine, zvn_thread_index());
    // With this thread holding one index, 63 of the 65 threads get the other
    // indexes and two get 99.
    std::vector<unsigned short> got = indexesOfLiveThreads(65);
    std::set<unsigned short> distinct;
    int full = 0;
    for (unsigned short i : got) {
        // 99 is the answer when no index is free and may be given more than once. Every other
        // value must lie below 64 and belong to one live thread alone.
        if (i == 99) {
            ++full;
        } else {
            EXPECT_LT(i, 64);
            EXPECT_NE(mine, i);
            EXPECT_TRUE(distinct.insert(i).second) << "index " << i << " given twice";
        }
    }
    EXPECT_EQ(2, full);
    EXPECT_EQ(63u, distinct.size());

    // The threads have ended: their indexes go to new threads.
    got = indexesOfLiveThreads(63);
    for (unsigned short i : got)
        EXPECT_NE(99, i);
}

TEST(Helpers, LockedCountersFromManyThreads) {
    zvn_locked_counter_t counter;
    // The first call answers the new value, 1; the second answers the value before its increment,
    // also 1, and leaves 2. The counter starts at zero without being set.
    EXPECT_EQ(1, zvn_locked_pre_increment(counter));
    EXPECT_EQ(1, zvn_locked_post_increment(counter));
    EXPECT_EQ(2, counter.value);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Odd threads use the pre-increment and even ones the post-increment, so the two are also
        // mixed on the same counter. Eight threads of 1000 steps on top of the 2 from above make
        // 8002; a lost update would give less.
        threads.emplace_back([&counter, t] {
            for (int i = 0; i < 1000; ++i)
                (t % 2 ? zvn_locked_pre_increment : zvn_locked_post_increment)(counter);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(8002, counter.value);
    // Incrementing past the largest int wraps round to the smallest one.
    counter.value = INT_MAX;
    EXPECT_EQ(INT_MIN, zvn_locked_pre_increment(counter));
}

TEST(Helpers, GuidsAreRandomVersionFour) {
    zvn_guid_t a, b;
    ASSERT_EQ(ZVN_S_OK, zvn_create_guid(&a));
    ASSERT_EQ(ZVN_S_OK, zvn_create_guid(&b));
    EXPECT_NE(0, std::memcmp(&a, &b, sizeof a));
    // In a random GUID the top four bits of data3 hold the version, 4, and the top two bits of
    // data4[0] hold the variant, binary 10. The masks drop the random bits beside them.
    EXPECT_EQ(0x4000, a.data3 & 0xF000);
    EXPECT_EQ(0x80, a.data4[0] & 0xC0);
    EXPECT_EQ(ZVN_E_POINTER, zvn_create_guid(nullptr));
    // Sixteen bytes at two digits each make 32 characters, in upper case and without dashes or
    // braces.
    std::string text = zvn_guid_text();
    ASSERT_EQ(32u, text.size());
    EXPECT_EQ(std::string::npos, text.find_first_not_of("0123456789ABCDEF"));
    EXPECT_NE(text, zvn_guid_text());
}

TEST(Helpers, SemaphoreHandles) {
    zvn_handle_t s = zvn_create_semaphore();
    ASSERT_NE(nullptr, s);
    // A release that comes before any wait is remembered, so the wait on the next line returns at
    // once and uses it up.
    EXPECT_TRUE(zvn_release_semaphore(s));
    EXPECT_EQ(ZVN_WAIT_OBJECT_0, zvn_wait(s));
    // A waiter is woken by a release from another thread.
    auto waiter = std::async(std::launch::async, [s] { return zvn_wait(s); });
    // The earlier release has been consumed, so the waiter must still be blocked after 20 ms.
    // Without this check a wait that returns immediately would pass unnoticed.
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(20)));
    EXPECT_TRUE(zvn_release_semaphore(s));
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(ZVN_WAIT_OBJECT_0, waiter.get());

    EXPECT_TRUE(zvn_close_handle(s));
    // A closed, null or made-up handle is refused, never followed.
    EXPECT_FALSE(zvn_close_handle(s));
    EXPECT_FALSE(zvn_release_semaphore(s));
    EXPECT_EQ(ZVN_WAIT_FAILED, zvn_wait(s));
    EXPECT_FALSE(zvn_close_handle(nullptr));
    EXPECT_FALSE(zvn_close_handle(ZVN_INVALID_HANDLE));
    EXPECT_EQ(ZVN_WAIT_FAILED, zvn_wait(ZVN_INVALID_HANDLE));
}

TEST(Helpers, SystemFigures) {
    // The helper reads errno, so it has to be called straight after the assignment, before another
    // call can change it.
    errno = ENOENT;
    EXPECT_EQ(2u, zvn_last_error());

    // Only differences are compared, because the number of descriptors already open depends on how
    // the test is run. Three opens add three, and closing them returns to the start.
    DWORD before = zvn_process_handle_count();
    int fds[3];
    for (int& fd : fds)
        fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(before + 3, zvn_process_handle_count());
    for (int fd : fds)
        ::close(fd);
    EXPECT_EQ(before, zvn_process_handle_count());

    size_t rss = zvn_working_set_mb();
    EXPECT_GT(rss, 0u);
    // The block is written page by page so that it really is resident, and it stays alive until
    // the measurement. 80,000,000 bytes are about 76 MB in binary units; requiring only 60 leaves
    // room for memory the process gives back meanwhile.
    std::vector<char> block(80u * 1000 * 1000);
    for (size_t i = 0; i < block.size(); i += 4096)
        block[i] = 1;
    EXPECT_GE(zvn_working_set_mb(), rss + 60);

    char exe[4096];
    // readlink does not terminate the text, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string path(exe, size_t(n));
    EXPECT_EQ(path.substr(0, path.find_last_of('/')), zvn_module_directory_string());
    // The working directory belongs to the whole process, so it is saved here and restored below
    // for the tests that follow.
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    EXPECT_EQ(0, zvn_chdir_module_directory());
    char now[4096];
    ASSERT_NE(nullptr, ::getcwd(now, sizeof now));
    EXPECT_EQ(zvn_module_directory_string(), std::string(now));
    ASSERT_EQ(0, ::chdir(cwd));

    std::string host, error;
    EXPECT_EQ(0, zvn_host_name_and_address(host, error));
    // Zero filling and passing one byte less keep the name terminated even if it is cut.
    char name[256] = {};
    ASSERT_EQ(0, ::gethostname(name, sizeof name - 1));
    EXPECT_EQ(0u, host.rfind(name, 0)) << host;
    // Whether the machine's own name resolves depends on its setup, so both outcomes are accepted.
    // The call answers 0 either way: a resolved name ends with a closing parenthesis, a failed
    // lookup leaves its text in error.
    if (error.empty())
        EXPECT_EQ(')', host.back()) << host;
    else
        EXPECT_EQ(0u, error.rfind("gethostbyname error: ", 0)) << error;
}

// ---------------------------------------------------------------- processes

std::string readFile(const std::string& path) {
    // A file that cannot be opened gives an empty string, so the caller's comparison fails and
    // shows what was expected.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool gone(DWORD pid) {
    for (int i = 0; i < 1000; ++i) {
        // Signal 0 delivers nothing and only checks that the process exists. An ended child that
        // has not been reaped still exists for this check, so ESRCH also proves that it was
        // reaped. 1000 rounds of 10 ms give it about ten seconds.
        if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            return true;
        usleep(10000);
    }
    return false;
}

TEST(Helpers, RunProcessWaitsInItsFolderWithQuotedArguments) {
    std::string dir = core_test::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    // 77 is neither success nor a code the command gives, so the 0 checked below must have been
    // stored by the call.
    DWORD code = 77;
    zvn_process_info_t info;
    // Without the C++ escapes the shell gets a script and two arguments: "x  y" becomes $0 and z
    // becomes $1. The two blanks survive only if the quotes are honoured both when the line is
    // split and inside the script. The relative args.txt shows in which folder the program ran.
    char line[] = "/bin/sh -c \"echo \\\"$0\\\" $1 > args.txt\" \"x  y\" z";
    // With false as the second argument the call returns after the program has ended, so its exit
    // code and file can be read right away.
    ASSERT_TRUE(zvn_run_process(line, false, dir.c_str(), &code, &info));
    EXPECT_EQ(0u, code);
    EXPECT_NE(0u, info.processId);
    EXPECT_EQ("x  y z\n", readFile(dir + "/args.txt"));
    // The program has ended: waiting returns at once, a kill finds nothing to end.
    EXPECT_EQ(ZVN_WAIT_OBJECT_0, zvn_wait(info.process));
    std::string message;
    EXPECT_FALSE(zvn_kill_process(&info, &message));
    EXPECT_EQ(ZVN_INVALID_HANDLE, info.process);
    core_test::remove_tree(dir);
}

TEST(Helpers, RunProcessFailures) {
    DWORD code = 0;
    zvn_process_info_t info;
    // A program that starts but ends with a nonzero code also counts as a failure; its own code,
    // 3, is handed back and no handle is left to close.
    char fails[] = "/bin/sh -c \"exit 3\"";
    EXPECT_FALSE(zvn_run_process(fails, false, "", &code, &info));
    EXPECT_EQ(3u, code);
    EXPECT_EQ(ZVN_INVALID_HANDLE, info.process);

    char missing[] = "/no/such/program arg";
    EXPECT_FALSE(zvn_run_process(missing, false, "", &code, &info));
    EXPECT_EQ(2u, code);
    EXPECT_EQ(ZVN_INVALID_HANDLE, info.process);

    char blank[] = "   ";
    EXPECT_FALSE(zvn_run_process(blank, false, "", &code, &info));
    EXPECT_EQ(87u, code);

    // This command would succeed, so the two failures come from the null folder and the null code
    // pointer alone.
    char ok[] = "/bin/true";
    EXPECT_FALSE(zvn_run_process(ok, false, nullptr, &code, &info));
    EXPECT_EQ(0xFFFFFFFFu, code);
    EXPECT_FALSE(zvn_run_process(ok, false, "", nullptr, &info));
    char noFolder[] = "/bin/true";
    EXPECT_FALSE(zvn_run_process(noFolder, false, "/no/such/folder", &code, &info));
    EXPECT_NE(0u, code);
}

TEST(Helpers, KillARunningProcess) {
    DWORD code = 99;
    zvn_process_info_t info;
    char line[] = "/bin/sleep 60";
    // With true the call does not wait for the end, so the sleeping process is still there to be
    // killed.
    ASSERT_TRUE(zvn_run_process(line, true, "", &code, &info));
    EXPECT_EQ(0u, code); // still running counts as 0
    ASSERT_NE(ZVN_INVALID_HANDLE, info.process);
    const DWORD pid = info.processId;

    // A wait on another thread does not hold up the kill. (Should the waiter
    // only look the handle up after the kill has closed it, it is refused.)
    const zvn_handle_t handle = info.process;
    // The waiter works on a copy of the handle, because the kill overwrites info.process while
    // this thread may be running.
    auto waiter = std::async(std::launch::async, [handle] { return zvn_wait(handle); });
    std::string message;
    EXPECT_TRUE(zvn_kill_process(&info, &message));
    EXPECT_EQ("", message);
    EXPECT_EQ(ZVN_INVALID_HANDLE, info.process);
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(10)));
    DWORD waited = waiter.get();
    EXPECT_TRUE(waited == ZVN_WAIT_OBJECT_0 || waited == ZVN_WAIT_FAILED) << waited;
    EXPECT_TRUE(gone(pid));

    // Once handled, the record only reports the id.
    EXPECT_TRUE(zvn_kill_process(&info, &message));
    EXPECT_EQ("Ja finalizado PID: " + std::to_string(pid), message);
    // The message is emptied so that the next text can only come from the call with the null
    // record.
    message.clear();
    EXPECT_FALSE(zvn_kill_process(nullptr, &message));
    EXPECT_EQ("Erro ao desativar PID NULO: ", message);

    testing::internal::CaptureStderr();
    zvn_process_info_t ended;
    // The invalid handle marks the record as already handled, so 1234 is only printed and no
    // process with that number is touched. Without a message string the text goes to standard
    // error with a line end.
    ended.processId = 1234;
    ended.process = ZVN_INVALID_HANDLE;
    EXPECT_TRUE(zvn_kill_process(&ended, nullptr));
    EXPECT_EQ("Ja finalizado PID: 1234\n", testing::internal::GetCapturedStderr());
}

// ---------------------------------------------------------------- sockets

struct Connection {
    // -1 means "not open". The struct owns its descriptors, so a test that closes one itself must
    // set the field back to -1, or the destructor would close that number a second time.
    int listener = -1, client = -1, server = -1;
    int port = 0;
    ~Connection() {
        for (int fd : {listener, client, server}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
};

// The ASSERT macros return from a void function only, so callers wrap this in
// ASSERT_NO_FATAL_FAILURE to stop as well. Whatever was opened before a failure stays in c and is
// closed by its destructor.
void connect(Connection& c) {
    c.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(c.listener, 0);
    // The port is left at 0, so the system picks a free one and parallel runs do not collide.
    // getsockname then writes the chosen port into the same structure, which serves as the target
    // of the connect.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(c.listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(c.listener, 1));
    socklen_t len = sizeof a;
    ASSERT_EQ(0, ::getsockname(c.listener, reinterpret_cast<sockaddr*>(&a), &len));
    c.port = ntohs(a.sin_port);
    c.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connecting before accepting works on one thread, because the system completes the connection
    // in the listen queue.
    ASSERT_EQ(0, ::connect(c.client, reinterpret_cast<sockaddr*>(&a), sizeof a));
    c.server = ::accept4(c.listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(c.server, 0);
}

TEST(Helpers, SocketAddressesAndShutdown) {
    Connection c;
    ASSERT_NO_FATAL_FAILURE(connect(c));
    EXPECT_EQ(0, zvn_wsa_startup());
    zvn_socket_t client = c.client;
    std::string local = zvn_local_address_text(&client);
    // The client's port is chosen by the system, so only the address part is known in advance; the
    // full text is then compared with what the server side sees as its peer.
    EXPECT_EQ(0u, local.rfind("127.0.0.1:", 0)) << local;
    zvn_socket_t server = c.server;
    EXPECT_EQ(local, zvn_peer_address_text(&server));
    EXPECT_EQ("127.0.0.1:" + std::to_string(c.port), zvn_peer_address_text(&client));

    sockaddr_in raw;
    // The garbage filling shows that the helper fills the whole structure, the unused sin_zero
    // bytes included.
    std::memset(&raw, 0xAB, sizeof raw);
    zvn_peer_address(&client, reinterpret_cast<sockaddr*>(&raw));
    EXPECT_EQ(c.port, ntohs(raw.sin_port));
    EXPECT_EQ(0, raw.sin_zero[0]);
    char text[ZVN_ADDRESS_TEXT_SIZE];
    EXPECT_EQ("127.0.0.1:" + std::to_string(c.port), std::string(zvn_address_text(text, &raw)));
    EXPECT_EQ(text, zvn_address_string(&raw));

    // The longest possible text is 15 characters of address, the colon and 5 of port: 21, plus the
    // NUL, which the buffer has to hold.
    sockaddr_in widest{};
    widest.sin_family = AF_INET;
    widest.sin_addr.s_addr = 0xFFFFFFFFu;
    widest.sin_port = htons(65535);
    EXPECT_STREQ("255.255.255.255:65535", zvn_address_text(text, &widest));

    // The sending side ends: the peer reads the end of the stream.
    EXPECT_EQ(0, zvn_shutdown_send(&client));
    char b;
    EXPECT_EQ(0, ::recv(c.server, &b, 1, 0));
    zvn_socket_t none = ZVN_INVALID_SOCKET;
    EXPECT_EQ(ZVN_SOCKET_ERROR, zvn_shutdown_send(&none));
    EXPECT_EQ(ZVN_SOCKET_ERROR, zvn_shutdown_send(nullptr));
    EXPECT_EQ("0.0.0.0:0", zvn_local_address_text(&none));
}

TEST(Helpers, AbortiveCloseResetsTheConnection) {
    Connection c;
    ASSERT_NO_FATAL_FAILURE(connect(c));
    zvn_socket_t client = c.client;
    // With this setting the close sends a reset in place of the orderly end of stream, so the
    // server's read fails with ECONNRESET where it would otherwise return 0.
    EXPECT_EQ(0, zvn_set_abortive_close(&client));
    ::close(c.client);
    c.client = -1;
    char b;
    EXPECT_EQ(-1, ::recv(c.server, &b, 1, 0));
    EXPECT_EQ(ECONNRESET, errno);
}

TEST(Helpers, NonBlockingSwitch) {
    Connection c;
    ASSERT_NO_FATAL_FAILURE(connect(c));
    zvn_socket_t s = c.server;
    EXPECT_TRUE(zvn_set_non_blocking(&s));
    EXPECT_NE(0, ::fcntl(c.server, F_GETFL) & O_NONBLOCK);
    char b;
    // Nothing has been sent, so a socket still in blocking mode would hang here; EAGAIN shows that
    // the switch took effect.
    EXPECT_EQ(-1, ::recv(c.server, &b, 1, 0));
    EXPECT_EQ(EAGAIN, errno);

    // A failed switch closes the socket and leaves the caller nothing to close.
    zvn_socket_t bad = 1 << 20;
    // Descriptor 1048576 is not one this test has opened, so the switch fails. The variable is
    // then set to the invalid value, which the following call must refuse too.
    EXPECT_FALSE(zvn_set_non_blocking(&bad));
    EXPECT_EQ(ZVN_INVALID_SOCKET, bad);
    EXPECT_FALSE(zvn_set_non_blocking(&bad));
    EXPECT_FALSE(zvn_set_non_blocking(nullptr));
}

TEST(Helpers, ResolveIpv4) {
    sockaddr_in out;
    std::memset(&out, 0xAB, sizeof out);
    ASSERT_TRUE(zvn_resolve_ipv4("127.0.0.1", 8080, &out, true));
    EXPECT_EQ(AF_INET, out.sin_family);
    EXPECT_EQ("127.0.0.1:8080", zvn_address_string(&out));
    EXPECT_EQ(0, out.sin_zero[0]);
    ASSERT_TRUE(zvn_resolve_ipv4("localhost", 53, &out, false));
    EXPECT_EQ(53, ntohs(out.sin_port));

    // Refilling with garbage makes sure that the zero family below was written by the failed call
    // and is not left over. Names under .invalid are reserved and never resolve.
    std::memset(&out, 0xAB, sizeof out);
    EXPECT_FALSE(zvn_resolve_ipv4("no-such-host.invalid", 80, &out, true));
    EXPECT_EQ(0, out.sin_family);
    // A port must fit into 16 bits, so 70000 is refused instead of being cut to 4464.
    EXPECT_FALSE(zvn_resolve_ipv4("127.0.0.1", 70000, &out, true));
    EXPECT_FALSE(zvn_resolve_ipv4("127.0.0.1", 80, nullptr, true));
}

// ---------------------------------------------------------------- event log

TEST(Helpers, ReportEvent) {
    std::string root = core_test::make_temp_dir();
    ASSERT_FALSE(root.empty());
    // Pointing the root at a fresh folder means that the log read back below holds just the two
    // events of this test.
    setenv("VANTREL_ORVASK_ROOT", root.c_str(), 1);
    platform::set_event_syslog(false);

    EXPECT_EQ(0, zvn_report_event(1000, "zvn_helpers_test", "info %d", 7));
    EXPECT_EQ(0, zvn_report_event(1001, "zvn_helpers_test", "%s", std::string(400, 'e').c_str()));
    std::vector<platform::EventRecord> records = platform::read_event_log();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("zvn_helpers_test", records[0].source);
    EXPECT_EQ(platform::EventType::Information, records[0].type);
    EXPECT_EQ(1000u, records[0].id);
    // The formatted text travels in the binary data and not in the strings. The length 7 is the
    // six characters of "info 7" and the terminating NUL.
    EXPECT_TRUE(records[0].strings.empty());
    EXPECT_EQ(std::string("info 7", 7),
              std::string(records[0].data.begin(), records[0].data.end()));
    EXPECT_EQ(platform::EventType::Error, records[1].type);
    // Cut at 255 characters, with the NUL.
    EXPECT_EQ(std::string(255, 'e') + '\0',
              std::string(records[1].data.begin(), records[1].data.end()));

    // No source: the failure goes to the standard streams.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, zvn_report_event(5, nullptr, "x"));
    EXPECT_EQ("* erro 87 em RegisterEventSource\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ("Vantrel Zorvan Gateway: erro 87 em RegisterEventSource\n",
              testing::internal::GetCapturedStderr());

    // A log that cannot be written.
    std::string blocked = root + "/blocked";
    ASSERT_EQ(0, ::mkdir(blocked.c_str(), 0755));
    // An ordinary file takes the name that the log needs as a folder, which blocks it even for a
    // privileged user, whom permission bits would not stop. The temporary stream closes the file
    // at the end of the statement.
    std::ofstream(blocked + "/eventlog") << "a file where the folder would be";
    setenv("VANTREL_ORVASK_ROOT", blocked.c_str(), 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, zvn_report_event(5, "zvn_helpers_test", "x"));
    // Both captures end before the checks, so failure messages reach the real streams. The error
    // number depends on the system, so only the text around it is compared.
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, out.rfind("* erro ", 0)) << out;
    EXPECT_NE(std::string::npos, out.find(" em ReportEvent\n")) << out;
    EXPECT_EQ(0u, err.rfind("ZGC/ZGS: erro ", 0)) << err;

    // The variable is removed before the folder, so later tests do not look for a log in a place
    // that is gone.
    unsetenv("VANTREL_ORVASK_ROOT");
    core_test::remove_tree(root);
}

} // namespace
