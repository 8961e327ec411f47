// The temporary-directory cleaner over real files: what one scan removes and
// keeps (the age is now minus the file's last modification), and the running
// cleaner's start, scans and stop.
#include "sources/common/Util.h"
#include "sources/vantrel_orvask_service/KRVFileCleaner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& pred, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class CleanerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vo_cleaner_XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        ASSERT_NE(made, nullptr);
        root_ = made;
        ::setenv("VANTREL_ORVASK_ROOT", (root_ + "/state").c_str(), 1);
        dir_ = root_ + "/temp/";
        fs::create_directories(dir_);
        status_ = Exec_Status_s{};
    }
    void TearDown() override {
        stopFileCleaner(&status_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A file whose last modification lies ageSeconds in the past (negative:
    // in the future).
    std::string file(const std::string& name, int64_t ageSeconds) const {
        const std::string path = dir_ + name;
        std::ofstream(path) << "jpeg";
        setAge(path, ageSeconds);
        return path;
    }
    static void setAge(const std::string& path, int64_t ageSeconds) {
        const time_t when = ::time(nullptr) - static_cast<time_t>(ageSeconds);
        timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }

    std::string root_;
    std::string dir_;
    Exec_Status_s status_{};
};

TEST_F(CleanerTest, AScanRemovesFilesOfThePeriodsAgeOrMoreAndKeepsTheRest) {
    const uint64_t period = 3600;
    const std::string old = file("old.jpg", 7200);
    const std::string exact = file("exact.jpg", 3600);
    const std::string young = file("young.jpg", 3500);
    const std::string fresh = file("fresh.jpg", 0);
    const std::string future = file("future.jpg", -600);
    const std::string hidden = file(".hidden.jpg", 7200);
    const std::string dotted = file("..double", 7200);
    fs::create_directory(dir_ + "olddir");
    setAge(dir_ + "olddir", 7200);
    const std::string inner = dir_ + "olddir/inner.jpg";
    std::ofstream(inner) << "x";
    setAge(inner, 7200);
    fs::create_symlink(old, dir_ + "link");

    EXPECT_EQ(cleanTempFiles(dir_, period), 2);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(exact));
    for (const std::string& kept : {young, fresh, future, hidden, dotted, inner})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(fs::is_directory(dir_ + "olddir"));
    EXPECT_TRUE(fs::is_symlink(dir_ + "link"));

    // A second scan finds nothing more to do.
    EXPECT_EQ(cleanTempFiles(dir_, period), 0);
}

TEST_F(CleanerTest, AScanOfAMissingDirectoryDoesNothing) {
    EXPECT_EQ(cleanTempFiles(root_ + "/nothing/", 1), 0);
    // A path that is a file.
    std::ofstream(root_ + "/plain") << "x";
    EXPECT_EQ(cleanTempFiles(root_ + "/plain/", 1), 0);
    EXPECT_TRUE(fs::exists(root_ + "/plain"));
}

TEST_F(CleanerTest, TheCleanerScansAtStartAndStopsWithoutWaitingOutThePeriod) {
    // The longest period: the next scan would come in about 25 days.
    const std::string old = file("old.jpg", 30 * 86400);
    const std::string fresh = file("fresh.jpg", 0);
    ASSERT_TRUE(startFileCleaner(&status_, dir_.c_str(), 2147483));
    EXPECT_TRUE(fileCleanerRunning());
    EXPECT_TRUE(eventually([&] { return !fs::exists(old); }, 20000)) << "no scan at start";

    auto stopped = std::async(std::launch::async, [&] { stopFileCleaner(&status_); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the stop waits out the period";
    EXPECT_FALSE(fileCleanerRunning());
    // The scan at start has finished before the stop returned.
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_EQ(status_.comCode, 0) << status_.message;

    // A stop after the stop does nothing.
    stopFileCleaner(&status_);
    EXPECT_FALSE(fileCleanerRunning());
    EXPECT_EQ(status_.comCode, 0) << status_.message;
}

TEST_F(CleanerTest, ASecondStartIsRefusedWhileItRunsAndAStopAllowsANewStart) {
    ASSERT_TRUE(startFileCleaner(&status_, dir_.c_str(), 3600));
    Exec_Status_s second{};
    EXPECT_FALSE(startFileCleaner(&second, dir_.c_str(), 1));
    EXPECT_EQ(second.comCode, 2);
    EXPECT_NE(std::string(second.message).find("error starting garbage thread"), std::string::npos)
        << second.message;
    EXPECT_TRUE(fileCleanerRunning());
    stopFileCleaner(&status_);
    EXPECT_FALSE(fileCleanerRunning());

    // Started again, on another directory and with a period of one second.
    const std::string other = root_ + "/other/";
    fs::create_directories(other);
    const std::string path = other + "a.jpg";
    std::ofstream(path) << "x";
    setAge(path, 3);
    ASSERT_TRUE(startFileCleaner(&status_, other.c_str(), 1));
    EXPECT_TRUE(eventually([&] { return !fs::exists(path); }, 20000));
    stopFileCleaner(&status_);
    EXPECT_FALSE(fileCleanerRunning());
}

TEST_F(CleanerTest, AMissingDirectoryDoesNotStopTheCleaner) {
    const std::string later = root_ + "/later/";
    ASSERT_TRUE(startFileCleaner(&status_, later.c_str(), 1));
    EXPECT_TRUE(fileCleanerRunning());
    // The directory appears while the cleaner runs: the next scans clean it.
    fs::create_directories(later);
    const std::string first = later + "first.jpg";
    std::ofstream(first) << "x";
    setAge(first, 3600);
    EXPECT_TRUE(eventually([&] { return !fs::exists(first); }, 20000));
    // A file written while it runs goes once it is a period old.
    const std::string second = later + "second.jpg";
    std::ofstream(second) << "x";
    EXPECT_TRUE(eventually([&] { return !fs::exists(second); }, 20000));
    EXPECT_TRUE(fileCleanerRunning());
    stopFileCleaner(&status_);
    EXPECT_FALSE(fileCleanerRunning());
}

TEST_F(CleanerTest, AStopRightAfterTheStartEndsTheCleaner) {
    // The stop may come before the submitted callback runs.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(startFileCleaner(&status_, dir_.c_str(), 2147483));
        stopFileCleaner(&status_);
        ASSERT_FALSE(fileCleanerRunning());
    }
    EXPECT_EQ(status_.comCode, 0) << status_.message;
}

} // namespace
