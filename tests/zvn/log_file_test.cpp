// The library log file, written by child processes so that each case starts with
// the log of a fresh process.
#include "zvn/zvn_log.h"

#include "core_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <regex>

namespace {

// Gives each test an empty folder of its own, which is the child's working directory. A test
// plants files with write() if it needs any, runs the child to its end, then examines what files()
// and read() find, so nothing is read while the log is still being written.
class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = core_test::make_temp_dir();
        // A fatal failure in SetUp keeps the test body from running, so no child is started
        // without a folder.
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { core_test::remove_tree(dir_); }

    // Returns the child's exit status. The child ends with 2 for a mode it does not know or one
    // with too few arguments, so a mistyped call fails the test's check for 0.
    int run(const std::vector<std::string>& args) {
        return core_test::run_child("zvn_log_child", args, dir_);
    }
    // Directory order is not defined, and several tests compare names by position, hence the
    // sorting.
    std::vector<std::string> files() {
        auto names = core_test::list_dir(dir_);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string read(const std::string& name) { return core_test::read_file(dir_ + "/" + name); }
    void write(const std::string& name, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the text is on disk before a
        // child starts.
        std::ofstream(dir_ + "/" + name) << text;
    }

    // The permission bits of a file of the folder.
    unsigned mode(const std::string& name) {
        struct stat st {};
        EXPECT_EQ(0, ::stat((dir_ + "/" + name).c_str(), &st)) << name;
        // The mask drops the file type bits, which st_mode holds as well.
        return st.st_mode & 07777;
    }
    uint64_t size(const std::string& name) {
        struct stat st {};
        EXPECT_EQ(0, ::stat((dir_ + "/" + name).c_str(), &st)) << name;
        return static_cast<uint64_t>(st.st_size);
    }

    std::string dir_;
};

// Builds the local time stamp used in log names, such as 250101_000001 for one second past
// midnight on 1 January 2025. Every field has a fixed width with the year first, so comparing two
// stamps as text compares their times.
std::string stamp_at(time_t t) {
    tm lt{};
    localtime_r(&t, &lt);
    char out[32];
    snprintf(out, sizeof(out), "%02d%02d%02d_%02d%02d%02d", lt.tm_year % 100, lt.tm_mon + 1,
             lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    return out;
}

TEST_F(LogFile, NoLineNoFile) {
    ASSERT_EQ(0, run({"none"}));
    EXPECT_TRUE(files().empty());
}

TEST_F(LogFile, FirstLineCreatesTheDatedFile) {
    // The child picks its own second, so the stamp in the name is checked against the times just
    // before and after the run.
    const std::string before = stamp_at(time(nullptr));
    ASSERT_EQ(0, run({"entries"}));
    const std::string after = stamp_at(time(nullptr));
    std::vector<std::string> names = files();
    ASSERT_EQ(1u, names.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(names[0], m, std::regex("log_(\\d{6}_\\d{6})\\.txt"))) << names[0];
    EXPECT_GE(m[1].str(), before);
    EXPECT_LE(m[1].str(), after);
    const std::string header =
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d, [a-z]{3}, zvn_log_child\\(\\d+/\\d+\\),\n";
    const std::string prefix = "\\d{6}_\\d{6} [0-9A-F]{4} LOG\\d{4} ";
    std::string text = read(names[0]);
    // The whole file must match, so any additional line fails the test. The child passes -1 as the
    // notice's return code, which is printed as unsigned 32 bits: 4294967295.
    EXPECT_TRUE(std::regex_match(text, std::regex(prefix + "E " + header +
                                                  "       0ms \\[log_child:\\d+\\], conCode: 2, "
                                                  "retCode: 10054, message: first entry\n\n" +
                                                  prefix + "I " + header +
                                                  "       0ms \\[log_child:\\d+\\], conCode: 0, "
                                                  "retCode: 4294967295, message: notice\n\n")))
        << text;
}

TEST_F(LogFile, ANameTakenInTheSameSecondIsNotTruncated) {
    // Files of this second and the next ones exist already (another process of the
    // same program started in the same second).
    const time_t now = time(nullptr);
    std::vector<std::string> taken;
    // Covers 62 seconds, from one before now to 60 after, so a child that starts a little late
    // still finds its name taken.
    for (int i = -1; i <= 60; ++i) {
        taken.push_back("log_" + stamp_at(now + i) + ".txt");
        write(taken.back(), "keep\n");
    }
    ASSERT_EQ(0, run({"entries"}));
    for (const std::string& name : taken)
        EXPECT_EQ("keep\n", read(name)) << name;
    std::vector<std::string> names = files();
    // All planted files must still be there, with exactly one new file beside them.
    ASSERT_EQ(taken.size() + 1, names.size());
    std::vector<std::string> fresh;
    for (const std::string& n : names)
        if (std::find(taken.begin(), taken.end(), n) == taken.end())
            fresh.push_back(n);
    ASSERT_EQ(1u, fresh.size());
    EXPECT_TRUE(std::regex_match(fresh[0], std::regex("log_\\d{6}_\\d{6}_1\\.txt"))) << fresh[0];
    EXPECT_NE(std::string::npos, read(fresh[0]).find("message: first entry\n"));
}

TEST_F(LogFile, FixedNameRotatesToBakAtTheSizeLimit) {
    write("app.log", "older run\n");
    ASSERT_EQ(0, run({"fixed", "app.log", "200"}));
    std::vector<std::string> names = files();
    EXPECT_EQ((std::vector<std::string>{"app.log", "app.log.bak"}), names);
    EXPECT_EQ(0600u, mode("app.log"));
    std::string current = read("app.log");
    std::string bak = read("app.log.bak");
    // Lines of about 110 characters: every second line reaches 200 bytes and rotates.
    EXPECT_TRUE(std::regex_search(bak, std::regex("TST0003 N line 3 x+\n\\{END LOG\\}\n$"))) << bak;
    EXPECT_TRUE(
        std::regex_match(current, std::regex("\\*\\*\\* continuando log do arquivo app\\.log\n"
                                             "\\d{6}_\\d{6} [0-9A-F]{4} TST0004 N line 4 x+\n")))
        << current;
}

// Whatever a process is made to log, its files stay within the default
// bounds: a new file at 8 MiB, the last 8 kept, each the owner's alone.
TEST_F(LogFile, AFloodOfLinesStaysWithinTheDefaultBounds) {
    // 80 MiB is enough for ten full files, so the oldest must have been removed for 8 to remain.
    // The child numbers its lines because equal ones in a row would be counted instead of written.
    ASSERT_EQ(0, run({"flood", "80"}));
    const std::vector<std::string> names = files();
    ASSERT_EQ(8u, names.size());
    uint64_t total = 0;
    for (const std::string& name : names) {
        EXPECT_TRUE(std::regex_match(name, std::regex("log_\\d{6}_\\d{6}(_\\d+)?\\.txt"))) << name;
        EXPECT_EQ(0600u, mode(name)) << name;
        // The bound may be passed by the line that reaches it; one line with its prefix and the
        // end mark takes less than 4096 bytes.
        EXPECT_LE(size(name), 8u * 1024 * 1024 + 4096) << name;
        total += size(name);
    }
    // Only seven full files are required, since the newest may have just been started.
    EXPECT_GT(total, 7u * 8 * 1024 * 1024) << "the files are filled before the next one";
}

TEST_F(LogFile, DatedFilesRotateAtTheSizeBoundAndTheOldestGo) {
    // Lines of about 100 bytes, a new file every 1000 bytes, 3 files kept.
    ASSERT_EQ(0, run({"dated", "3", "1000", "100"}));
    const std::vector<std::string> names = files();
    ASSERT_EQ(3u, names.size());
    // The newest file goes on from the one before it, which it names, and
    // says which file went.
    std::string newest;
    // The newest file is found by the last line written, not by its name: files of the same second
    // differ only by a suffix, and _10 sorts before _2.
    for (const std::string& name : names)
        if (read(name).find("TST0001 N line 99 x") != std::string::npos)
            newest = read(name);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(newest, m, std::regex("^\\*\\*\\* continuando log do arquivo (\\S+)\n")))
        << newest;
    ASSERT_NE(names.end(), std::find(names.begin(), names.end(), m[1].str())) << m[1];
    EXPECT_NE(std::string::npos, read(m[1].str()).find("{END LOG}\n"));
    EXPECT_TRUE(std::regex_search(newest, std::regex("\\*\\*\\* removeu log_[0-9_]+\\.txt\n")))
        << newest;
    for (const std::string& name : names) {
        EXPECT_EQ(0600u, mode(name)) << name;
        // The extra 200 bytes leave room for the line that passes the bound and for the marker
        // lines.
        EXPECT_LE(size(name), 1000u + 200) << name;
    }
}

TEST_F(LogFile, RepeatedReportsAreCounted) {
    ASSERT_EQ(0, run({"repeats"}));
    const std::vector<std::string> names = files();
    ASSERT_EQ(1u, names.size());
    // Neither this prefix nor the header may contain a capturing group: \1 in the expression below
    // has to mean the digits after LOG, which ties the repeat count to the number of the block it
    // counts.
    const std::string prefix = "\\d{6}_\\d{6} [0-9A-F]{4} ";
    const std::string header =
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d, [a-z]{3}, zvn_log_child\\(\\d+/\\d+\\),\n";
    const std::string text = read(names[0]);
    // Five equal lines become one line and a count of 4. A change of level, number or text alone
    // starts a new line. The blocks from three threads count as one report repeated twice,
    // although their heads differ.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(prefix + "TST0001 E same\n" + prefix +
                         "TST0001 E last message repeated 4 times\n" + prefix + "TST0001 W same\n" +
                         prefix + "TST0002 W same\n" + prefix + "TST0002 W same!\n" + prefix +
                         "LOG(\\d{4}) E " + header +
                         "       0ms \\[log_child:\\d+\\], conCode: 1, retCode: 4294967294, "
                         "message: refused 'x'\n\n" +
                         prefix + "LOG\\1 E last message repeated 2 times\n")))
        << text;
}

// The child looks up its own log file among the links in /proc/self/fd, so the test depends on
// Linux.
TEST_F(LogFile, TheFileIsCloseOnExec) {
    EXPECT_EQ(0, run({"cloexec"})); // 3: inherited by child programs, 4: not found
}

TEST_F(LogFile, InitRemovesTheOldestDatedFiles) {
    for (const char* name : {"log_250101_000001.txt", "log_250101_000002.txt",
                             "log_250101_000003.txt", "log_250101_000004.txt", "other.txt"})
        write(name, "old\n");
    // The limit of 3 includes the file the child creates, so two of the four old files stay.
    // other.txt does not have the form of a dated log name and is neither counted nor removed.
    ASSERT_EQ(0, run({"oldfiles", "3"}));
    std::vector<std::string> names = files();
    ASSERT_EQ(4u, names.size());
    EXPECT_EQ("log_250101_000003.txt", names[0]);
    EXPECT_EQ("log_250101_000004.txt", names[1]);
    EXPECT_TRUE(std::regex_match(names[2], std::regex("log_\\d{6}_\\d{6}\\.txt"))) << names[2];
    EXPECT_EQ("other.txt", names[3]);
}

} // namespace
