// The upload sink alone, against a temporary site root: slices written and
// counted, the answers of every step, the first slice's refusals, and the
// files it refuses to create (outside the root, through a link, a FIFO).
#include "zvn/http_upload_sink.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/files.h"

namespace {

class UploadSink : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = vo_test::make_temp_dir("vo_upload_sink_");
        ASSERT_FALSE(root_.empty());
        root_ += '/';
        ASSERT_EQ(::mkdir((root_ + "upload").c_str(), 0700), 0);
    }
    void TearDown() override {
        sink_.close();
        vo_test::remove_tree(root_);
    }

    // Starts an upload of name, as the layer does for a first slice.
    std::string start(const std::string& name, const std::string* size, const std::string* slices) {
        name_ = name;
        return sink_.start(folder_, root_, name, root_ + "upload/" + name, size, slices);
    }
    std::string store(const std::string& slice) { return sink_.store(slice.data(), slice.size()); }
    bool exists(const std::string& name) const {
        return ::access((root_ + "upload/" + name).c_str(), F_OK) == 0;
    }

    std::string root_;
    platform::File file_;
    std::string name_;
    int64_t size_ = 0;
    int64_t slices_ = 0;
    int64_t sliceCount_ = 0;
    int64_t bytes_ = 0;
    HTTP_Upload_Folder folder_;
    HTTP_Upload_Sink sink_{{file_, name_, size_, slices_, sliceCount_, bytes_}};
};

// A second upload of the same site, beside the fixture's own.
struct OtherUpload {
    explicit OtherUpload(HTTP_Upload_Folder& folder, const std::string& root)
        : folder_(folder), root_(root) {}
    std::string start(const std::string& name, uint64_t size) {
        name_ = name;
        const std::string announced = std::to_string(size);
        const std::string one = "1";
        return sink_.start(folder_, root_, name, root_ + "upload/" + name, &announced, &one);
    }
    HTTP_Upload_Folder& folder_;
    std::string root_;
    platform::File file_;
    std::string name_;
    int64_t size_ = 0, slices_ = 0, sliceCount_ = 0, bytes_ = 0;
    HTTP_Upload_Sink sink_{{file_, name_, size_, slices_, sliceCount_, bytes_}};
};

TEST_F(UploadSink, SlicesAreWrittenCountedAndAnswered) {
    const std::string size = "10";
    const std::string slices = "3";
    ASSERT_EQ(start("ten.bin", &size, &slices), "");
    EXPECT_TRUE(sink_.open());
    EXPECT_EQ(size_, 10);
    EXPECT_EQ(slices_, 3);
    EXPECT_EQ(store("abcd"), "{status:0, filename:'ten.bin', slice:1, slices:3, percentage:33, "
                             "bytes:4, filesize:10}");
    EXPECT_EQ(store("efgh"), "{status:0, filename:'ten.bin', slice:2, slices:3, percentage:66, "
                             "bytes:8, filesize:10}");
    EXPECT_TRUE(sink_.open());
    EXPECT_EQ(store("ij"), "{status:9, filename:'ten.bin', slice:3, slices:3, percentage:100, "
                           "bytes:10, filesize:10}");
    EXPECT_FALSE(sink_.open()) << "the last slice closes the file";
    EXPECT_EQ(sliceCount_, 3);
    EXPECT_EQ(bytes_, 10);
    EXPECT_EQ(vo_test::read_file(root_ + "upload/ten.bin"), "abcdefghij");
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "upload/ten.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "an uploaded file is the owner's alone";
}

TEST_F(UploadSink, AFileIsCompleteOnlyWithAllItsSlicesAndBytes) {
    // All its bytes in fewer slices, and all slices with fewer bytes:
    // neither completes the file before both counts are reached.
    const std::string size = "4";
    const std::string slices = "2";
    ASSERT_EQ(start("a.bin", &size, &slices), "");
    EXPECT_NE(store("abcd").find("{status:0,"), std::string::npos);
    EXPECT_NE(store("").find("{status:9,"), std::string::npos);

    const std::string big = "100";
    ASSERT_EQ(start("b.bin", &big, &slices), "");
    store("x");
    EXPECT_NE(store("y").find("{status:0,"), std::string::npos);
    EXPECT_TRUE(sink_.open());
}

// A slice that would take the file past its announced size is refused with
// 413, and the upload ends without leaving its file behind.
TEST_F(UploadSink, SlicesPastTheAnnouncedSizeAreRefusedAndTheFileRemoved) {
    struct Case {
        const char* size;
        const char* slices;
        std::vector<std::string> bodies; // the last one is refused
        uint64_t received;
    };
    const Case cases[] = {
        {"10", "1", {std::string(5 * 1024 * 1024, 'x')}, 5 * 1024 * 1024},
        {"10", "3", {"abcd", "efgh", "ijk"}, 11},
        {"0", "1", {"a"}, 1},
        {"4", "9", {"ab", "cd", "e"}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.size) + " bytes in " + c.slices);
        const std::string size = c.size;
        const std::string slices = c.slices;
        ASSERT_EQ(start("big.bin", &size, &slices), "");
        for (size_t i = 0; i + 1 < c.bodies.size(); ++i) {
            EXPECT_NE(store(c.bodies[i]).find("{status:0,"), std::string::npos);
            EXPECT_EQ(sink_.answerStatus(), 0);
        }
        EXPECT_EQ(store(c.bodies.back()),
                  "{status:1, message:'error the slices exceed the file size, file big.bin, "
                  "bytes received: " +
                      std::to_string(c.received) + ", file size: " + c.size + "'}");
        EXPECT_EQ(sink_.answerStatus(), 413);
        EXPECT_FALSE(sink_.open());
        EXPECT_FALSE(exists("big.bin"));
    }
    // Nothing of the refused uploads is still held: the whole folder is free.
    folder_.maxFolderSize = 10;
    folder_.maxFileSize = 10;
    const std::string ten = "10";
    const std::string one = "1";
    EXPECT_EQ(start("after.bin", &ten, &one), "");
    EXPECT_EQ(sink_.answerStatus(), 0);
}

// One file may not be announced larger than the bound of a file; all files
// of the folder, those of uploads in progress with their whole announced
// size, stay within the folder's bound. Room comes back as uploads end.
TEST_F(UploadSink, FilesAndTheFolderStayWithinTheirBounds) {
    folder_.maxFileSize = 100;
    folder_.maxFolderSize = 250;
    const std::string one = "1";
    const std::string over = "101";
    EXPECT_EQ(start("huge.bin", &over, &one),
              "{status:1, message:'error the file size 101 is over the limit of 100 bytes, file "
              "huge.bin'}");
    EXPECT_EQ(sink_.answerStatus(), 413);
    EXPECT_FALSE(exists("huge.bin"));

    vo_test::write_file(root_ + "upload/kept.bin", std::string(100, 'k'));
    OtherUpload other(folder_, root_);
    EXPECT_EQ(other.start("b.bin", 100), "") << "100 of 250 on disk, 100 more announced";
    const std::string full = "{status:1, message:'error the upload folder is full (limit 250 "
                             "bytes), file c.bin'}";
    const std::string sixty = "60";
    EXPECT_EQ(start("c.bin", &sixty, &one), full);
    EXPECT_EQ(sink_.answerStatus(), 413);
    EXPECT_FALSE(exists("c.bin"));
    const std::string fifty = "50";
    EXPECT_EQ(start("c.bin", &fifty, &one), "");
    EXPECT_EQ(store(std::string(50, 'c')).find("{status:9,"), 0u);

    // The file about to be replaced gives its bytes back: the folder is full
    // once it is written again.
    const std::string hundred = "100";
    EXPECT_EQ(start("kept.bin", &hundred, &one), "");
    EXPECT_EQ(vo_test::read_file(root_ + "upload/kept.bin"), "");
    EXPECT_EQ(store(std::string(100, 'k')).find("{status:9,"), 0u);
    EXPECT_EQ(start("d.bin", &one, &one),
              "{status:1, message:'error the upload folder is full (limit 250 bytes), file "
              "d.bin'}");
    // An upload that ends early gives back what it did not write; files in
    // folders below count too.
    other.sink_.close();
    ASSERT_EQ(::mkdir((root_ + "upload/sub").c_str(), 0700), 0);
    vo_test::write_file(root_ + "upload/sub/s.bin", std::string(40, 's'));
    EXPECT_EQ(start("d.bin", &sixty, &one), "") << "100 + 50 + 40 on disk";
    sink_.close();
    const std::string more = "61";
    EXPECT_EQ(start("e.bin", &more, &one),
              "{status:1, message:'error the upload folder is full (limit 250 bytes), file "
              "e.bin'}");
}

TEST_F(UploadSink, AFolderWithTooManyEntriesTakesNoNewFile) {
    for (size_t i = 0; i < HTTP_Upload_Folder::kMaxEntries; ++i) {
        platform::File f;
        ASSERT_EQ(
            f.create(root_ + "upload/" + std::to_string(i), platform::File::Create::New, 0600), 0u);
    }
    const std::string one = "1";
    EXPECT_EQ(start("last", &one, &one), "") << "the last entry allowed";
    sink_.close();
    EXPECT_EQ(start("one-more", &one, &one),
              "{status:1, message:'error the upload folder is full (limit 268435456 bytes), file "
              "one-more'}");
    EXPECT_EQ(sink_.answerStatus(), 413);
}

TEST_F(UploadSink, StartingAgainEmptiesTheFile) {
    vo_test::write_file(root_ + "upload/old.bin", "old content");
    const std::string size = "2";
    const std::string slices = "1";
    ASSERT_EQ(start("old.bin", &size, &slices), "");
    store("ne");
    EXPECT_EQ(vo_test::read_file(root_ + "upload/old.bin"), "ne");
}

TEST_F(UploadSink, TheFirstSliceIsRefusedWithoutGoodFields) {
    const std::string ten = "10";
    const std::string one = "1";
    const std::string zero = "0";
    const std::string word = "ten";
    const std::string negative = "-3";
    const std::string huge = "1234567890123456789";
    struct Case {
        const std::string* size;
        const std::string* slices;
        const char* answer;
    };
    const Case cases[] = {
        {nullptr, &one, "{status:1, message:'error the parameter file size is missing, file f'}"},
        {&word, &one,
         "{status:1, message:'error the parameter file size is not a decimal number, file f'}"},
        {&huge, &one,
         "{status:1, message:'error the parameter file size is not a decimal number, file f'}"},
        {&ten, nullptr, "{status:1, message:'error the parameter slices is missing, file f'}"},
        {&ten, &negative,
         "{status:1, message:'error the parameter slices is not a decimal number, file f'}"},
        {&ten, &zero, "{status:1, message:'error the file must have at least one slice, file f'}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(start("f", c.size, c.slices), c.answer);
        EXPECT_FALSE(sink_.open());
        EXPECT_FALSE(exists("f")) << c.answer;
    }
}

TEST_F(UploadSink, NamesAreQuotedInTheAnswers) {
    const std::string ten = "10";
    EXPECT_EQ(start("a'b<c>\\d\n", &ten, nullptr),
              "{status:1, message:'error the parameter slices is missing, file "
              "a\\u0027b\\u003cc\\u003e\\u005cd\\u000a'}");
    EXPECT_EQ(HTTP_Upload_Sink::quotedName("d\xC3\xA9j\xC3\xA0"), "d\xC3\xA9j\xC3\xA0");
}

TEST_F(UploadSink, FilesOutsideTheRootOrThroughLinksAreNotCreated) {
    const std::string elsewhere = vo_test::make_temp_dir("vo_upload_elsewhere_");
    ASSERT_FALSE(elsewhere.empty());
    ASSERT_EQ(::symlink(elsewhere.c_str(), (root_ + "upload/out").c_str()), 0);
    ASSERT_EQ(::symlink((elsewhere + "/target").c_str(), (root_ + "upload/link.bin").c_str()), 0);
    ASSERT_EQ(::mkfifo((root_ + "upload/fifo").c_str(), 0600), 0);
    const std::string size = "1";
    for (const char* name : {"out/x.bin", "link.bin", "fifo", "missing/x.bin"}) {
        EXPECT_EQ(start(name, &size, &size),
                  std::string("{status:1, message:'error opening file ") + name + "'}");
        EXPECT_FALSE(sink_.open()) << name;
    }
    EXPECT_NE(::access((elsewhere + "/x.bin").c_str(), F_OK), 0);
    EXPECT_NE(::access((elsewhere + "/target").c_str(), F_OK), 0);
    vo_test::remove_tree(elsewhere);
}

TEST_F(UploadSink, AFailedWriteIsAnsweredAndKeepsTheUpload) {
    // A file that takes no bytes stands for a full disk.
    const std::string path = vo_test::write_file(root_ + "upload/ro.bin", "");
    ASSERT_EQ(file_.open_read(path), 0u);
    name_ = "ro.bin";
    slices_ = 2;
    size_ = 6;
    EXPECT_EQ(store("abc"), "{status:1, message:'error writing on file ro.bin, bytes received: 3, "
                            "bytes written: 0'}");
    EXPECT_TRUE(sink_.open());
    EXPECT_EQ(sliceCount_, 1);
}

// Whether a file served lies in the site's upload folder, as the folder and
// the folders around it are renamed, replaced and linked while the same
// object keeps answering.
TEST_F(UploadSink, UploadFolderTellsItsFilesWhateverHappensAroundIt) {
    HTTP_Upload_Folder folder;
    auto holds = [&](const std::string& name) {
        platform::File file;
        EXPECT_EQ(file.open_read(root_ + name), 0u) << name;
        const bool inFolder = folder.holds(file, root_);
        // Opened as the web server opens a file it serves, with the walk
        // without links and without it: the answer by its path is the same.
        for (bool withoutLinks : {true, false}) {
            platform::internal::set_open_without_links(withoutLinks);
            platform::File served;
            platform::FileStatus st;
            EXPECT_EQ(served.open_read(root_ + name, &st), 0u) << name;
            EXPECT_EQ(folder.holds(served, root_, root_ + name), inFolder)
                << name << (withoutLinks ? "" : ", links followed");
        }
        platform::internal::set_open_without_links(true);
        // Opened as the web server opens it, through the folder where it can.
        platform::File served;
        platform::FileStatus st;
        EXPECT_EQ(folder.open(&served, &st, root_, root_ + name), 0u) << name;
        EXPECT_EQ(folder.holds(served, root_, root_ + name), inFolder) << name << ", opened by it";
        // The same for the root named without its last '/'.
        const std::string bare = root_.substr(0, root_.size() - 1);
        EXPECT_EQ(folder.open(&served, &st, bare, root_ + name), 0u) << name;
        EXPECT_EQ(folder.holds(served, bare, root_ + name), inFolder) << name << ", bare root";
        return inFolder;
    };
    auto put = [&](const std::string& name) {
        platform::File file;
        ASSERT_EQ(file.create(root_ + name, platform::File::Create::Truncate), 0u) << name;
    };
    ASSERT_EQ(::mkdir((root_ + "upload/sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root_ + "pages").c_str(), 0700), 0);
    put("upload/a.html");
    put("upload/sub/b.html");
    put("pages/p.html");
    put("uploaded.html");
    ASSERT_EQ(::mkdir((root_ + "uploads").c_str(), 0700), 0);
    put("uploads/c.html");
    ASSERT_EQ(::symlink((root_ + "upload/a.html").c_str(), (root_ + "pages/to-upload").c_str()), 0);
    ASSERT_EQ(::symlink((root_ + "pages/p.html").c_str(), (root_ + "upload/to-pages").c_str()), 0);

    EXPECT_TRUE(holds("upload/a.html"));
    EXPECT_TRUE(holds("upload/sub/b.html"));
    EXPECT_TRUE(holds("upload//sub/./b.html"));
    EXPECT_TRUE(holds("pages/to-upload")) << "a link into the folder";
    EXPECT_FALSE(holds("upload/to-pages")) << "a link out of the folder";
    EXPECT_FALSE(holds("pages/p.html"));
    EXPECT_FALSE(holds("uploaded.html")) << "a name that begins like the folder";
    EXPECT_FALSE(holds("uploads/c.html")) << "a folder whose name begins like it";

    // The folder renamed and another one made in its place.
    ASSERT_EQ(::rename((root_ + "upload").c_str(), (root_ + "old").c_str()), 0);
    ASSERT_EQ(::mkdir((root_ + "upload").c_str(), 0700), 0);
    put("upload/new.html");
    EXPECT_FALSE(holds("old/a.html"));
    EXPECT_TRUE(holds("upload/new.html"));

    // The folder's name made a link to another folder of the root.
    ASSERT_EQ(::rename((root_ + "upload").c_str(), (root_ + "elsewhere").c_str()), 0);
    ASSERT_EQ(::symlink((root_ + "pages").c_str(), (root_ + "upload").c_str()), 0);
    EXPECT_TRUE(holds("pages/p.html"));
    EXPECT_FALSE(holds("elsewhere/new.html"));
    ASSERT_EQ(::unlink((root_ + "upload").c_str()), 0);
    ASSERT_EQ(::rename((root_ + "elsewhere").c_str(), (root_ + "upload").c_str()), 0);
    EXPECT_TRUE(holds("upload/new.html"));

    // The folder's name a link to the root itself, or to a folder above it:
    // every file of the root lies in the folder.
    ASSERT_EQ(::rename((root_ + "upload").c_str(), (root_ + "elsewhere").c_str()), 0);
    ASSERT_EQ(::symlink(".", (root_ + "upload").c_str()), 0);
    EXPECT_TRUE(holds("pages/p.html"));
    {
        // A walk that passed another folder of the root tells nothing of this one.
        platform::File file;
        platform::FileStatus st;
        ASSERT_EQ(file.open_read_through(root_ + "pages/p.html", root_ + "pages", &st), 0u);
        ASSERT_FALSE(file.passed_folder().empty());
        EXPECT_TRUE(folder.holds(file, root_, root_ + "pages/p.html"));
    }
    EXPECT_TRUE(holds("uploaded.html"));
    EXPECT_TRUE(holds("upload/pages/p.html"));
    ASSERT_EQ(::unlink((root_ + "upload").c_str()), 0);
    ASSERT_EQ(::symlink("..", (root_ + "upload").c_str()), 0);
    EXPECT_TRUE(holds("pages/p.html"));
    ASSERT_EQ(::unlink((root_ + "upload").c_str()), 0);
    // A link to a file, and a dangling one: no folder.
    ASSERT_EQ(::symlink("uploaded.html", (root_ + "upload").c_str()), 0);
    EXPECT_FALSE(holds("uploaded.html"));
    ASSERT_EQ(::unlink((root_ + "upload").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (root_ + "upload").c_str()), 0);
    EXPECT_FALSE(holds("pages/p.html"));
    ASSERT_EQ(::unlink((root_ + "upload").c_str()), 0);
    ASSERT_EQ(::rename((root_ + "elsewhere").c_str(), (root_ + "upload").c_str()), 0);
    EXPECT_TRUE(holds("upload/new.html"));
    EXPECT_TRUE(holds("./upload/./new.html"));

    // The root itself moved, its old name a link to where it went: the same
    // folder, at another place.
    std::string root = root_.substr(0, root_.size() - 1);
    ASSERT_EQ(::rename(root.c_str(), (root + "-moved").c_str()), 0);
    ASSERT_EQ(::symlink((root + "-moved").c_str(), root.c_str()), 0);
    EXPECT_TRUE(holds("upload/new.html"));
    EXPECT_FALSE(holds("pages/p.html"));
    ASSERT_EQ(::unlink(root.c_str()), 0);
    ASSERT_EQ(::rename((root + "-moved").c_str(), root.c_str()), 0);

    // No folder, or a file by its name: nothing lies in it.
    ASSERT_EQ(::rename((root_ + "upload").c_str(), (root_ + "gone").c_str()), 0);
    EXPECT_FALSE(holds("gone/new.html"));
    put("upload");
    EXPECT_FALSE(holds("upload"));
    EXPECT_FALSE(holds("gone/new.html"));
    ASSERT_EQ(::unlink((root_ + "upload").c_str()), 0);
    ASSERT_EQ(::rename((root_ + "gone").c_str(), (root_ + "upload").c_str()), 0);
    EXPECT_TRUE(holds("upload/new.html"));

    // Another root asked of the same object: its own upload folder.
    const std::string other = vo_test::make_temp_dir("vo_upload_folder_");
    ASSERT_FALSE(other.empty());
    ASSERT_EQ(::mkdir((other + "/upload").c_str(), 0700), 0);
    {
        platform::File file;
        ASSERT_EQ(file.create(other + "/upload/x", platform::File::Create::Truncate), 0u);
    }
    platform::File otherFile;
    ASSERT_EQ(otherFile.open_read(other + "/upload/x"), 0u);
    EXPECT_TRUE(folder.holds(otherFile, other + "/"));
    EXPECT_FALSE(folder.holds(otherFile, root_));
    EXPECT_TRUE(holds("upload/new.html"));
    vo_test::remove_tree(other);
}

// A site without an upload folder leaves the walk through it out after a few
// files, but for one walk in every 64, and walks through it again as soon as
// one finds it; missing files do not count. The answers stay the same.
TEST_F(UploadSink, AMissingFolderIsWalkedThroughOnlyOnceInAWhile) {
    HTTP_Upload_Folder folder;
    {
        platform::File file;
        ASSERT_EQ(file.create(root_ + "a.html", platform::File::Create::Truncate), 0u);
    }
    auto passes = [&](int times) {
        int n = 0;
        for (int i = 0; i < times; ++i) {
            platform::File file;
            platform::FileStatus st;
            EXPECT_EQ(folder.open(&file, &st, root_, root_ + "a.html"), 0u);
            EXPECT_FALSE(folder.holds(file, root_, root_ + "a.html"));
            n += !file.passed_folder().empty();
        }
        return n;
    };
    EXPECT_EQ(passes(3), 3);
    for (int i = 0; i < 20; ++i) {
        platform::File file;
        platform::FileStatus st;
        EXPECT_EQ(folder.open(&file, &st, root_, root_ + "missing.html"),
                  platform::kErrFileNotFound);
    }
    EXPECT_EQ(passes(3), 3) << "missing files say nothing of the folder";
    ASSERT_EQ(::rmdir((root_ + "upload").c_str()), 0);
    EXPECT_EQ(passes(100), 0);
    ASSERT_EQ(::mkdir((root_ + "upload").c_str(), 0700), 0);
    EXPECT_GE(passes(64), 1) << "tried once in 64";
    EXPECT_EQ(passes(10), 10) << "and again every time once found";
}

// A site whose files are found through links time after time leaves the
// walk without links out, but for one walk in every 64, and walks again as
// soon as one finds its file without links.
TEST(UploadFolderWalk, LeftOutOnlyAfterFilesFoundThroughLinksInARow) {
    HTTP_Upload_Folder::Streak_s walk;
    auto walks = [&](int times) {
        int n = 0;
        for (int i = 0; i < times; ++i)
            n += walk.tryNow();
        return n;
    };
    EXPECT_EQ(walks(100), 100) << "a new site walks every time";
    for (int i = 0; i < 7; ++i)
        walk.went(false);
    EXPECT_EQ(walks(100), 100) << "seven in a row are not enough";
    walk.went(true);
    for (int i = 0; i < 7; ++i)
        walk.went(false);
    EXPECT_EQ(walks(100), 100) << "the count starts again after a file without links";
    walk.went(false);
    EXPECT_EQ(walks(640), 10) << "one walk in 64";
    walk.went(false);
    EXPECT_EQ(walks(64), 1) << "still through links";
    walk.went(true);
    EXPECT_EQ(walks(100), 100) << "a file found without links";
}

TEST(UploadSinkDecimal, OnlyWholeDecimalNumbersAreTaken) {
    struct Case {
        const char* text;
        bool taken;
        int64_t value;
    };
    const Case cases[] = {{"0", true, 0},
                          {"42", true, 42},
                          {"000123", true, 123},
                          {"999999999999999999", true, 999999999999999999},
                          {"", false, 0},
                          {"1a", false, 0},
                          {" 1", false, 0},
                          {"+1", false, 0},
                          {"1234567890123456789", false, 0}};
    for (const Case& c : cases) {
        int64_t value = -1;
        EXPECT_EQ(HTTP_Upload_Sink::parseDecimal(c.text, &value), c.taken) << c.text;
        EXPECT_EQ(value, c.taken ? c.value : -1) << c.text;
    }
}

} // namespace
