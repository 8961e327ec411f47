// Open files and files by path, on real files, folders, links and FIFOs in a
// temporary folder.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

using namespace platform;

namespace {

// Exercises open files and calls by path on real entries in a folder made for each test and
// removed after it. A test lays out files, links and FIFOs with put and system calls, runs the
// platform calls, and checks the outcome with get, stat, fcntl or descriptorOf. Failures are
// compared as error numbers, with 0 for success. The switch behind set_open_without_links is not
// tied to one File, so the tests that turn it off turn it on again before they end.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/vo_files_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    // rm removes a link itself and not what it points to, and takes FIFOs without opening them.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void put(const std::string& name, const std::string& content) const {
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // next line of a test already sees the content.
        std::ofstream(path(name), std::ios::binary) << content;
    }
    // A missing file gives "" just like an empty one; tests that care about the difference ask
    // access() instead.
    std::string get(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir_;
};

// The descriptor of this process that names path, or -1.
int descriptorOf(const std::string& path) {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    int found = -1;
    while (dirent* e = ::readdir(d)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink puts no NUL at the end, so the text is built from the count n. The entries "."
        // and ".." are no links: the call fails for them and they drop out.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        // The kernel names the resolved path, which is why callers pass one that went through
        // real_path.
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path)
            found = std::atoi(e->d_name);
    }
    ::closedir(d);
    return found;
}

TEST_F(Files, OpeningForReadingAnswersTheFailureByItsWindowsNumber) {
    put("a.txt", "hello");
    ::mkdir(path("folder").c_str(), 0755);
    // The 300 letters exceed the 255 bytes that Linux file systems commonly allow for one name.
    // The path with the NUL would be cut to a.txt by a system call and open that file, so it has
    // to be refused before it gets there.
    struct Case {
        const char* what;
        std::string path;
        uint32_t error;
    } cases[] = {
        {"a file", path("a.txt"), 0},
        {"a folder", path("folder"), 0},
        {"a missing file", path("missing.txt"), kErrFileNotFound},
        {"a file taken for a folder", path("a.txt/x"), kErrPathNotFound},
        {"a name longer than the system takes", path(std::string(300, 'n')),
         kErrFilenameExcedRange},
        {"a path with a NUL byte", path("a.txt") + std::string(1, '\0') + "x",
         kErrInvalidParameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        File file;
        EXPECT_EQ(file.open_read(c.path), c.error);
        EXPECT_EQ(file.is_open(), c.error == 0);
        // Opened with its status: the same answer, and the status of what opened.
        File withStatus;
        FileStatus st;
        // A value that none of the cases has, so a failed open that leaves the status untouched is
        // noticed: the size must then be 0, not 99.
        st.size = 99;
        EXPECT_EQ(withStatus.open_read(c.path, &st), c.error);
        EXPECT_EQ(withStatus.is_open(), c.error == 0);
        FileStatus fromOpen;
        // The status is asked for only when the open succeeded. Both ways of getting it must
        // agree, whether it came with the open or from a later call.
        if (c.error == 0 && file.status(&fromOpen) == 0) {
            EXPECT_EQ(st.regular, fromOpen.regular);
            EXPECT_EQ(st.directory, fromOpen.directory);
            EXPECT_EQ(st.size, fromOpen.size);
            EXPECT_EQ(st.inode, fromOpen.inode);
        } else {
            EXPECT_EQ(st.size, 0u) << "a failed open leaves a status behind";
        }
    }
}

// A file opened with its status is first looked for along its path without
// following links; the open tells whether it was reached so, and the answer
// (the failure, the file, its status, its flags) is what the open that
// follows links gives, with that first walk or without it.
TEST_F(Files, OpeningWithStatusTellsWhetherALinkWasCrossed) {
    put("a.txt", "a");
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
    put("folder/b.txt", "b");
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink(path("a.txt").c_str(), path("link").c_str()), 0);
    // The target is relative and is resolved from the folder the link lies in, not from the
    // working folder of the test.
    ASSERT_EQ(::symlink("folder", path("folder-link").c_str()), 0);
    ASSERT_EQ(::symlink(path("missing").c_str(), path("dangling").c_str()), 0);
    ASSERT_EQ(::symlink("loop", path("loop").c_str()), 0);
    struct Case {
        const char* what;
        std::string path;
        // False for each failed open too, even when no link is on the way: "missing" crosses none,
        // but there is no open file to tell about.
        bool withoutLinks; // when the walk without links is on
    } cases[] = {
        {"a file", path("a.txt"), true},
        {"a file by a path with '.' and empty components", dir_ + "//./folder//b.txt", true},
        {"a folder", path("folder"), true},
        {"a FIFO", path("fifo"), true},
        {"a link to a file", path("link"), false},
        {"a file in a linked folder", path("folder-link/b.txt"), false},
        {"a link to a folder", path("folder-link"), false},
        {"a dangling link", path("dangling"), false},
        {"a link to itself", path("loop"), false},
        {"a missing file", path("missing"), false},
        {"a file taken for a folder", path("a.txt/x"), false},
        {"a missing file in a linked folder", path("folder-link/missing"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        File usual;
        FileStatus usualStatus;
        // The first round, with the walk turned off, gives the expected answer; the second, with
        // it on, must match it in error, status and flags. Only opened_without_links may differ
        // between the two.
        internal::set_open_without_links(false);
        const uint32_t error = usual.open_read(c.path, &usualStatus);
        EXPECT_FALSE(usual.opened_without_links());
        internal::set_open_without_links(true);
        File file;
        FileStatus st;
        EXPECT_EQ(file.open_read(c.path, &st), error);
        EXPECT_EQ(file.is_open(), error == 0);
        EXPECT_EQ(file.opened_without_links(), c.withoutLinks);
        // Holds for failures as well: both statuses are fresh and both opens failed, so the fields
        // must be equal there too.
        EXPECT_EQ(st.inode, usualStatus.inode);
        EXPECT_EQ(st.regular, usualStatus.regular);
        EXPECT_EQ(st.directory, usualStatus.directory);
        if (error != 0)
            continue;
        // A regular file stays without waiting, anything else blocks again.
        for (const File* f : {&usual, &file}) {
            const int fd = internal::native_handle(*f);
            EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
            EXPECT_EQ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, st.regular);
        }
        // Moved with its file, gone with it.
        File moved(std::move(file));
        EXPECT_EQ(moved.opened_without_links(), c.withoutLinks);
        moved.close();
        EXPECT_FALSE(moved.opened_without_links());
    }
    // Another open of the same object forgets how the last one went.
    File file;
    FileStatus st;
    ASSERT_EQ(file.open_read(path("a.txt"), &st), 0u);
    ASSERT_EQ(file.open_read(path("link"), &st), 0u);
    EXPECT_FALSE(file.opened_without_links());
    // The File still holds the target of the link at this point; a failed open must not bring back
    // what an earlier one told.
    EXPECT_NE(file.open_read(path("missing"), &st), 0u);
    EXPECT_FALSE(file.opened_without_links());

    // The entry itself, its last component not followed.
    struct LinkCase {
        const char* name;
        uint32_t error;
        // About the last component only. "folder-link/b.txt" is false, as b.txt is a plain file
        // although a link leads to it, and "dangling" succeeds, as its target is not needed to
        // look at the link.
        bool link;
    } links[] = {
        {"a.txt", 0, false},
        {"folder", 0, false},
        {"link", 0, true},
        {"dangling", 0, true},
        {"folder-link", 0, true},
        {"folder-link/b.txt", 0, false},
        {"missing", kErrFileNotFound, false},
        {"a.txt/x", kErrPathNotFound, false},
    };
    for (const LinkCase& c : links) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of what is expected, so the call has to set it, on failure as
        // well: for "missing" it goes from true to false.
        bool link = !c.link;
        EXPECT_EQ(link_status(path(c.name), &link), c.error);
        EXPECT_EQ(link, c.link);
    }
    bool link = true;
    // One NUL at the very end is enough to be refused, though a system call would read the same
    // name as a.txt.
    EXPECT_EQ(link_status(path("a.txt") + std::string(1, '\0'), &link), kErrInvalidParameter);
    EXPECT_FALSE(link);
}

// A file opened through a folder beside it: the same answer as open_read
// (failure, file, status, walk without links), and the folder is told as
// passed only when it was a folder of its own, no link, on the way.
TEST_F(Files, OpeningThroughAFolderTellsTheFolderOnlyWhenItWasOne) {
    put("a.txt", "a");
    ASSERT_EQ(::mkdir(path("upload").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
    // Mode 0 takes away the search permission, so a walk through this folder fails for an ordinary
    // user.
    ASSERT_EQ(::mkdir(path("closed").c_str(), 0), 0);
    ASSERT_EQ(::mkdir(path("pages").c_str(), 0755), 0);
    put("pages/p.html", "p");
    put("sub/b.txt", "b");
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("pages", path("pages-link").c_str()), 0);
    ASSERT_EQ(::symlink("sub", path("sub-link").c_str()), 0);
    ASSERT_EQ(::symlink("upload", path("upload-link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
    // Root passes permission checks on folders, so the expected value of that one case depends on
    // who runs the test.
    const bool privileged = ::geteuid() == 0; // searches a folder without permission
    struct Case {
        const char* what;
        std::string path;
        std::string folder;
        // True needs three things: the open succeeds, no link is crossed on the way, and the
        // folder is a real, searchable one lying beside the file or beside a folder above it. With
        // upload in dir_, both dir_/a.txt and dir_/sub/b.txt qualify; dir_/sub/upload does not for
        // dir_/a.txt, nor do ".", ".." or an empty name.
        bool passed;
    } cases[] = {
        {"a file beside the folder", path("a.txt"), path("upload"), true},
        {"a file below a folder beside it", path("sub/b.txt"), path("upload"), true},
        {"a path with '.' and empty components", dir_ + "/.//sub/./b.txt", path("upload"), true},
        {"a FIFO", path("fifo"), path("upload"), true},
        {"a folder", path("sub"), path("upload"), true},
        {"the folder itself", path("upload"), path("upload"), true},
        {"a missing file", path("missing"), path("upload"), false},
        {"a missing folder to pass", path("a.txt"), path("gone"), false},
        {"a file to pass", path("sub/b.txt"), path("a.txt"), false},
        {"a link to pass", path("a.txt"), path("upload-link"), false},
        {"a dangling link to pass", path("a.txt"), path("dangling"), false},
        {"a folder without search permission", path("a.txt"), path("closed"), privileged},
        {"a link on the way", path("pages-link/p.html"), path("upload"), false},
        {"a link to a folder on the way", path("sub-link/b.txt"), path("upload"), false},
        {"a folder that is not beside the file", path("a.txt"), path("sub/upload"), false},
        {"a folder named '..'", path("a.txt"), path(".."), false},
        {"a folder named '.'", path("a.txt"), path("."), false},
        {"a folder without a name", path("a.txt"), dir_ + "/", false},
        {"the folder as the whole path", path("upload"), path("upload") + "/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        File usual;
        FileStatus usualStatus;
        const uint32_t error = usual.open_read(c.path, &usualStatus);
        File file;
        FileStatus st;
        // The folder has no say in whether the file opens: with a missing folder or a link in its
        // place, the result is still that of open_read for the same path.
        EXPECT_EQ(file.open_read_through(c.path, c.folder, &st), error);
        EXPECT_EQ(file.is_open(), error == 0);
        EXPECT_EQ(file.opened_without_links(), usual.opened_without_links());
        // The folder comes back exactly as it was given, or as an empty string when it was not
        // passed.
        EXPECT_EQ(file.passed_folder(), c.passed ? c.folder : std::string());
        EXPECT_EQ(st.inode, usualStatus.inode);
        EXPECT_EQ(st.regular, usualStatus.regular);
        EXPECT_EQ(st.directory, usualStatus.directory);
        EXPECT_EQ(st.size, usualStatus.size);
        if (error != 0)
            continue;
        const int fd = internal::native_handle(file);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, st.regular);
        File moved(std::move(file));
        EXPECT_EQ(moved.passed_folder(), c.passed ? c.folder : std::string());
        // Read after the move on purpose: the folder goes along with the descriptor, and the
        // source must not go on claiming it.
        EXPECT_TRUE(file.passed_folder().empty());
        moved.close();
        EXPECT_TRUE(moved.passed_folder().empty());
    }
    // A relative path and folder, walked from the working folder.
    char here[4096];
    // The working folder belongs to the whole process, so it is noted here and restored below. The
    // checks in between use EXPECT, which lets a failed one still reach the way back; an ASSERT
    // would leave the test inside dir_.
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    File relative;
    FileStatus st;
    EXPECT_EQ(relative.open_read_through("sub/b.txt", "upload", &st), 0u);
    EXPECT_EQ(relative.passed_folder(), "upload");
    EXPECT_EQ(relative.open_read_through("a.txt", "upload", &st), 0u);
    // This time file and folder lie side by side in the working folder, with no component before
    // them; the relative name is told back and not made absolute.
    EXPECT_EQ(relative.passed_folder(), "upload");
    ASSERT_EQ(::chdir(here), 0);
    // Another open of the same object forgets the folder; so does the usual
    // open, and the walk when walks without links are off.
    EXPECT_EQ(relative.open_read(path("a.txt"), &st), 0u);
    EXPECT_TRUE(relative.passed_folder().empty());
    // With the switch off the file still opens, but no walk happens that could have passed the
    // folder or shown the path to be free of links.
    internal::set_open_without_links(false);
    EXPECT_EQ(relative.open_read_through(path("a.txt"), path("upload"), &st), 0u);
    EXPECT_TRUE(relative.passed_folder().empty());
    EXPECT_FALSE(relative.opened_without_links());
    internal::set_open_without_links(true);
    EXPECT_EQ(relative.open_read_through(path("a.txt") + std::string(1, '\0'), path("upload"), &st),
              kErrInvalidParameter);
    // The object held a.txt from the open before; a refused path still closes it and does not
    // leave the old file in place.
    EXPECT_FALSE(relative.is_open());
}

// A file's device and number tell it from every other, whatever path (or
// link) reaches it, by path as from the open file.
TEST_F(Files, IdentityIsTheSameByPathLinkAndOpenFile) {
    put("a.txt", "a");
    put("b.txt", "b");
    ASSERT_EQ(::symlink(path("a.txt").c_str(), path("link").c_str()), 0);
    FileStatus byPath, byLink, other, open;
    ASSERT_EQ(path_status(path("a.txt"), &byPath), 0u);
    ASSERT_EQ(path_status(path("link"), &byLink), 0u);
    ASSERT_EQ(path_status(path("b.txt"), &other), 0u);
    File file;
    ASSERT_EQ(file.open_read(path("a.txt"), &open), 0u);
    // Guards the comparisons below: two statuses that were never filled in would be equal as well.
    EXPECT_NE(byPath.inode, 0u);
    EXPECT_TRUE(byPath.regular);
    EXPECT_TRUE(byLink.regular) << "the link is followed";
    // An inode number is unique only within its device, so the two are compared together to say
    // that it is the same file.
    EXPECT_EQ(byLink.device, byPath.device);
    EXPECT_EQ(byLink.inode, byPath.inode);
    EXPECT_EQ(open.device, byPath.device);
    EXPECT_EQ(open.inode, byPath.inode);
    // Here the inode alone is enough: both files exist at the same time in one folder, hence on
    // one device.
    EXPECT_NE(other.inode, byPath.inode);

    FileStatus st;
    EXPECT_EQ(path_status(path("missing"), &st), kErrFileNotFound);
    EXPECT_EQ(path_status(path("a.txt") + std::string(1, '\0'), &st), kErrInvalidParameter);
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
    ASSERT_EQ(path_status(path("folder"), &st), 0u);
    EXPECT_TRUE(st.directory);
}

TEST_F(Files, StatusComesFromTheOpenFileNotFromThePath) {
    put("a.txt", "12345");
    ::mkdir(path("folder").c_str(), 0755);
    File file;
    ASSERT_EQ(file.open_read(path("a.txt")), 0u);
    // The path now names another file: the open one is still the one told of.
    ASSERT_EQ(::rename(path("a.txt").c_str(), path("b.txt").c_str()), 0);
    // Makes a new file of 16 bytes under the old name, while the open one keeps its 5 and is now
    // called b.txt. A size of 16 below would mean that the path was looked up again.
    put("a.txt", "a longer content");
    FileStatus st;
    ASSERT_EQ(file.status(&st), 0u);
    EXPECT_TRUE(st.regular);
    EXPECT_FALSE(st.directory);
    EXPECT_EQ(st.size, 5u);
    EXPECT_EQ(st.links, 1u);
    EXPECT_GT(st.modified, 0);
    // Filled with zeros and larger than the content, so the 5 bytes read are followed by a NUL and
    // can be taken as a C string.
    char text[16] = {};
    // Not 0 at the start, so that the read has to report its success itself.
    uint32_t error = 1;
    EXPECT_EQ(file.read(text, sizeof text, &error), 5u); // the end of the file: a short count
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(std::string(text), "12345");

    File folder;
    ASSERT_EQ(folder.open_read(path("folder")), 0u);
    ASSERT_EQ(folder.status(&st), 0u);
    EXPECT_TRUE(st.directory);
    EXPECT_FALSE(st.regular);

    File closed;
    EXPECT_NE(closed.status(&st), 0u);
}

TEST_F(Files, OpeningAFifoWithoutAPeerDoesNotWait) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    // A plain blocking open of a FIFO for reading waits until a writer comes. In a thread of its
    // own such a wait becomes a failed test after 10 seconds and not a test run that hangs.
    auto opening = std::async(std::launch::async, [&] {
        File file;
        uint32_t error = file.open_read(path("fifo"));
        FileStatus st;
        if (error == 0)
            error = file.status(&st);
        // Opened with its status as well; once open, its reads wait as usual.
        File withStatus;
        FileStatus st2;
        const bool both = withStatus.open_read(path("fifo"), &st2) == 0 && !st2.regular;
        const int flags = ::fcntl(internal::native_handle(withStatus), F_GETFL);
        // One result for the whole thread: both opens worked, the status is that of neither a file
        // nor a folder, and the descriptor is back in blocking mode.
        return error == 0 && !st.regular && !st.directory && both && flags >= 0 &&
               (flags & O_NONBLOCK) == 0;
    });
    // The future of std::async waits for its thread when it is destroyed, so leaving the test with
    // the thread stuck would hang. Opening the write end lets the waiting open return.
    if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Release the opening thread before failing.
        int writer = ::open(path("fifo").c_str(), O_WRONLY | O_CLOEXEC);
        if (writer >= 0)
            ::close(writer);
        FAIL() << "opening a FIFO without a writer waited for one";
    }
    EXPECT_TRUE(opening.get());
}

TEST_F(Files, EntriesAreToldWithoutReadPermission) {
    put("secret.txt", "s");
    ::chmod(path("secret.txt").c_str(), 0);
    File entry;
    // Mode 0 denies reading to an ordinary user, yet the entry opens and tells its type and size;
    // open_read would need the permission.
    ASSERT_EQ(entry.open_entry(path("secret.txt")), 0u);
    FileStatus st;
    ASSERT_EQ(entry.status(&st), 0u);
    EXPECT_TRUE(st.regular);
    EXPECT_EQ(st.size, 1u);
    EXPECT_EQ(entry.open_entry(path("missing")), kErrFileNotFound);
    // A failed open_entry also gives up the entry held before.
    EXPECT_FALSE(entry.is_open());
}

TEST_F(Files, CreateNewOrTruncate) {
    File file;
    ASSERT_EQ(file.create(path("log.txt"), File::Create::New), 0u);
    EXPECT_EQ(file.write("first", 5), 5u);
    EXPECT_EQ(file.close(), 0u);
    EXPECT_EQ(get("log.txt"), "first");

    // A taken name is refused and left as it is.
    EXPECT_EQ(file.create(path("log.txt"), File::Create::New), kErrAlreadyExists);
    // The File was closed above, and a refused create leaves it closed.
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(get("log.txt"), "first");

    // The old content has to be cut: writing "2" over "first" without that would leave "2irst".
    ASSERT_EQ(file.create(path("log.txt"), File::Create::Truncate), 0u);
    EXPECT_EQ(file.write("2", 1), 1u);
    file.close();
    EXPECT_EQ(get("log.txt"), "2");

    struct stat st;
    ASSERT_EQ(file.create(path("private.txt"), File::Create::New, 0600), 0u);
    ASSERT_EQ(::stat(path("private.txt").c_str(), &st), 0);
    // Compared exactly, since a usual umask such as 022 takes nothing from 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Writing to a file opened for reading fails and says so.
    File reading;
    ASSERT_EQ(reading.open_read(path("log.txt")), 0u);
    // Starts at 0 to show that the failing write sets it; the count of 0 alone would not give the
    // reason.
    uint32_t error = 0;
    EXPECT_EQ(reading.write("x", 1, &error), 0u);
    EXPECT_NE(error, 0u);
}

TEST_F(Files, CreateInAFolderNeverGoesThroughALink) {
    ::mkdir(path("folder").c_str(), 0755);
    put("outside.txt", "precious");
    ::symlink(path("outside.txt").c_str(), path("folder/to-outside").c_str());
    ::symlink(path("nowhere.txt").c_str(), path("folder/dangling").c_str());
    put("folder/kept.txt", "content");
    File folder;
    ASSERT_EQ(folder.open_folder(path("folder")), 0u);

    File file;
    // An open that follows links would reach outside.txt through the first name and create
    // nowhere.txt through the second. Both must fail, and the two checks after the loop look at
    // the targets themselves.
    for (const char* name : {"to-outside", "dangling"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(file.create_in(folder, name), 0u);
        EXPECT_FALSE(file.is_open());
    }
    EXPECT_EQ(get("outside.txt"), "precious");
    EXPECT_NE(::access(path("nowhere.txt").c_str(), F_OK), 0);

    // An existing file keeps its content until it is cut.
    ASSERT_EQ(file.create_in(folder, "kept.txt"), 0u);
    EXPECT_EQ(get("folder/kept.txt"), "content");
    // create_in alone cuts nothing, unlike Create::Truncate. Without this step "new" written over
    // "content" would give "newtent".
    ASSERT_EQ(file.truncate(0), 0u);
    EXPECT_EQ(file.write("new", 3), 3u);
    file.close();
    EXPECT_EQ(get("folder/kept.txt"), "new");

    ASSERT_EQ(file.create_in(folder, "fresh.txt", 0640), 0u);
    file.close();
    EXPECT_EQ(::access(path("folder/fresh.txt").c_str(), F_OK), 0);

    // Names that are not a plain name in the folder, and a folder not open.
    EXPECT_EQ(file.create_in(folder, ""), kErrInvalidParameter);
    // A File that was never opened stands for no folder, and the call fails; the name is not
    // looked up in the working folder.
    EXPECT_EQ(file.create_in(File(), "x"), kErrInvalidParameter);
    // kept.txt lies in folder/ and not beside it, so this path names nothing, while the next one
    // names a file where a folder is asked for. The two get different numbers.
    EXPECT_EQ(folder.open_folder(path("kept.txt")), kErrFileNotFound);
    EXPECT_EQ(folder.open_folder(path("folder/kept.txt")), kErrPathNotFound);
}

TEST_F(Files, RealPathsResolveLinks) {
    ::mkdir(path("real").c_str(), 0755);
    ::symlink(path("real").c_str(), path("alias").c_str());
    // dir_ is resolved first, as /tmp may itself be a link; otherwise the expected text could
    // differ from a correct answer.
    const std::string real = platform::real_path(dir_) + "/real";
    File folder;
    ASSERT_EQ(folder.open_folder(path("alias")), 0u);
    EXPECT_EQ(folder.real_path(), real);
    EXPECT_EQ(platform::real_path(path("alias")), real);
    EXPECT_EQ(platform::real_path(path("missing")), "");
    EXPECT_EQ(File().real_path(), "");

    // Files, "..", links inside the path, and paths that name nothing.
    put("real/f.txt", "f");
    ::symlink(path("real/f.txt").c_str(), path("link.txt").c_str());
    // Components are resolved one by one on the disk, not shortened as text. "alias/.." goes up
    // from the folder real and ends in dir_, where alias is found again; "alias/missing/.." gives
    // "" because missing does not exist, though as text it would shrink to alias.
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {path("alias/f.txt"), real + "/f.txt"},
        {path("alias/../alias/./f.txt"), real + "/f.txt"},
        {path("link.txt"), real + "/f.txt"},
        {path("alias/missing/.."), ""},
        {path("alias/f.txt/x"), ""},
        {"", ""},
        {std::string("a\0b", 3), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::real_path(c.path), c.expected) << c.path;
}

TEST_F(Files, EveryOpenFileIsCloseOnExec) {
    put("a.txt", "a");
    ::mkdir(path("folder").c_str(), 0755);
    File read, entry, folder, created, inside;
    ASSERT_EQ(read.open_read(path("a.txt")), 0u);
    ASSERT_EQ(entry.open_entry(path("a.txt")), 0u);
    ASSERT_EQ(folder.open_folder(path("folder")), 0u);
    ASSERT_EQ(created.create(path("b.txt"), File::Create::New), 0u);
    ASSERT_EQ(inside.create_in(folder, "c.txt"), 0u);
    // descriptorOf compares with the names the kernel gives, so the base has to be free of links.
    const std::string real = platform::real_path(dir_);
    for (const std::string name : {"a.txt", "folder", "b.txt", "folder/c.txt"}) {
        SCOPED_TRACE(name);
        const int fd = descriptorOf(real + "/" + name);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    // Opened files block again once open.
    const int fd = descriptorOf(real + "/b.txt");
    EXPECT_FALSE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
}

TEST_F(Files, MovedFilesCloseOnce) {
    put("a.txt", "a");
    File first;
    ASSERT_EQ(first.open_read(path("a.txt")), 0u);
    File second(std::move(first));
    // The move empties its source, which leaves one owner for the descriptor and nothing to close
    // for first.
    EXPECT_FALSE(first.is_open());
    EXPECT_TRUE(second.is_open());
    File third;
    third = std::move(second);
    EXPECT_TRUE(third.is_open());
    EXPECT_EQ(third.close(), 0u);
    // Closing a File that holds nothing counts as success, so callers need not ask is_open first.
    EXPECT_EQ(third.close(), 0u);
    // Asks the system and not the object: after two moves and two closes no descriptor for the
    // file may be left.
    EXPECT_EQ(descriptorOf(platform::real_path(path("a.txt"))), -1);
}

TEST_F(Files, ByPath) {
    put("a.txt", "a");
    // With 0 the file only has to exist, as the missing one below shows; 1 is refused because put
    // creates files without execute permission.
    EXPECT_TRUE(file_accessible(path("a.txt"), 0));
    EXPECT_TRUE(file_accessible(path("a.txt"), 4 | 2));
    EXPECT_FALSE(file_accessible(path("a.txt"), 1));
    EXPECT_FALSE(file_accessible(path("missing"), 0));

    EXPECT_EQ(rename_file(path("a.txt"), path("b.txt")), 0u);
    EXPECT_EQ(get("b.txt"), "a");
    // The source is gone after the first rename, so the same call from the old name fails and
    // creates no c.txt.
    EXPECT_EQ(rename_file(path("a.txt"), path("c.txt")), kErrFileNotFound);
    EXPECT_EQ(remove_file(path("b.txt")), 0u);
    EXPECT_FALSE(file_accessible(path("b.txt"), 0));
    EXPECT_EQ(remove_file(path("b.txt")), kErrFileNotFound);
}

} // namespace
