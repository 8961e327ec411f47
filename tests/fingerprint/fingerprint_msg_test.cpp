// The fingerprint agent's notifier: the three notifications and their member
// orders (checked byte for byte against cJSON's formatted print), the preview
// files (decoded with the system's libjpeg), and the delivery to the
// connection's context through the thread pool: posting order, the drop of
// notifications whose connection has gone, and the lifetime of the queue.
#include "sources/fingerprint/FingerprintMsg.h"

#include "fingerprint/jpeg_check.h"
#include "platform/child_process.h"
#include "platform/eventlog.h"

#include "zvn/context_manager.h"
#include "zvn/engine.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs during static initialisation, before main starts the tests. googletest takes ownership of
// the environment and deletes it, so nothing here frees it.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new vo_test::StateRootEnvironment);

// The same limit in two forms: kBound for condition variable waits, kBoundMs for the engine and
// waitAllDelivered. 20 s is 20000 ms, so change both together.
constexpr auto kBound = std::chrono::seconds(20);
constexpr uint32_t kBoundMs = 20000;

namespace fs = std::filesystem;

// A document root ("<dir>/") with or without its temp/ folder, removed at the end.
class TempRoot {
public:
    // withTemp = false leaves the folder out, which the failure cases use to make opening a
    // preview fail. The directory itself is unique per object, so tests running at the same time
    // do not see each other's files.
    explicit TempRoot(bool withTemp = true) {
        std::string templ = (fs::temp_directory_path() / "vo_fpmsg_XXXXXX").string();
        // mkdtemp writes the final name over the X characters, so it needs a writable,
        // NUL-terminated buffer rather than the string's c_str().
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            std::abort();
        dir_ = buf.data();
        // The trailing slash matters: the expected file names are built as root() + "temp/" +
        // name, with no separator added in between.
        root_ = dir_ + "/";
        if (withTemp)
            fs::create_directory(dir_ + "/temp");
    }
    ~TempRoot() {
        // The error_code overload reports failure without throwing, as a destructor must not let
        // an exception out.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const char* root() const { return root_.c_str(); }
    std::string temp() const { return dir_ + "/temp"; }
    std::vector<std::string> tempFiles() const {
        std::vector<std::string> names;
        // With the error_code a missing temp folder gives an empty list instead of an exception.
        // The order of the names is whatever the file system returns, so callers compare a single
        // name or the count.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(temp(), ec))
            names.push_back(e.path().filename().string());
        return names;
    }

private:
    std::string dir_;
    std::string root_;
};

// cJSON_Print allocates the text, so it is copied into a string and released with cJSON_free. A
// failed print gives an empty string.
std::string printed(const cJSON* object) {
    char* text = cJSON_Print(object);
    std::string s = text ? text : "";
    cJSON_free(text);
    return s;
}

// Collects the notifications a notifier hands to its sink, printed.
struct Captured {
    std::mutex m;
    std::vector<std::string> texts;
    // The sink keeps a pointer to this object, so no notification may be sent through it once the
    // Captured is gone. The object is printed during the call and only its text is kept, so
    // nothing depends on the cJSON tree afterwards.
    FingerprintMsg::Sink sink() {
        return [this](const cJSON* n) {
            std::lock_guard lk(m);
            texts.push_back(printed(n));
        };
    }
};

// A value of a printed notification, by path ("notification.src").
std::string memberText(const std::string& text, const std::vector<const char*>& path) {
    // Text that does not parse and a missing member both end as a null item and give "<absent>",
    // which stays distinct from a member holding an empty string. Objects and other types give an
    // empty string. Numbers come back as decimal text, so a width of 260 compares with "260".
    cJSON* root = cJSON_Parse(text.c_str());
    const cJSON* item = root;
    for (const char* name : path)
        item = item ? cJSON_GetObjectItemCaseSensitive(item, name) : nullptr;
    std::string value;
    if (cJSON_IsString(item))
        value = item->valuestring;
    else if (cJSON_IsNumber(item))
        value = std::to_string(item->valueint);
    else if (!item)
        value = "<absent>";
    // item points into this tree, so the tree is deleted only after value has its own copy.
    cJSON_Delete(root);
    return value;
}

// A grey frame: a ridge-like pattern that depends on seed.
std::vector<uint8_t> frame(int width, int height, int seed) {
    // The cast makes the multiplication run in size_t, not int.
    std::vector<uint8_t> px(static_cast<size_t>(width) * height);
    // The sine term keeps every pixel between 28 and 228, so the cast to uint8_t never wraps.
    // Raising seed by 1 moves the pattern by 7 pixels along x, which makes frames of different
    // seeds distinguishable.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            px[static_cast<size_t>(y) * width + x] =
                static_cast<uint8_t>(128 + 100 * std::sin((x + 2 * y + seed * 7) / 9.0));
    return px;
}

// Averages the distance per pixel in grey levels: {10, 20} against {13, 16} gives (3 + 4) / 2 =
// 3.5. Frames of different sizes, or empty ones, give 1e9, so a wrong decode fails the upper
// bounds the tests set.
double meanAbsDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty())
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / a.size();
}

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class NotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps the errors these tests provoke on purpose out of the system log.
        platform::set_event_syslog(false);
        // PreviewFailuresAreReportedAndThe91StillGoesOut looks for this name in the message line,
        // so the two must match.
        setServiceName("vantrel_orvask_nitgen");
    }
};

} // namespace

// ---- notifications: members, order, message rules ------------------------------------------

TEST_F(NotifierTest, NotificationsPrintTheirMembersInOrder) {
    TempRoot root;
    FingerprintMsg msg(nullptr, root.root());
    Captured got;
    msg.setSink(got.sink());
    const std::vector<uint8_t> px = frame(8, 4, 0);
    // The name can be asked for before the file exists: the same kind and counter give the same
    // name again, so the expected text can be built from it.
    const std::string name = msg.previewFileName(IMAGE_JPEG, 7);

    msg.sendDeviceInfo("Nitgen v4.8");
    ASSERT_TRUE(msg.sendImage(IMAGE_JPEG, px.data(), 8, 4, px.size(), 7));
    msg.sendFingerprint("QUJD");
    msg.sendCompletion();

    // The member order differs by kind. 90 and 99 open with the codes and close with
    // "notification", while 91 opens with "notification". With nothing reported, 90 and 91 leave
    // "message" out and 99 carries it empty.
    const std::vector<std::string> expected = {
        "{\n\t\"conCode\":\t0,\n\t\"retCode\":\t0,\n\t\"msgType\":\t2,\n\t\"notification\":\t{\n"
        "\t\t\"reqType\":\t90,\n\t\t\"description\":\t\"Nitgen v4.8\"\n\t}\n}",
        "{\n\t\"notification\":\t{\n\t\t\"src\":\t\"/temp/" + name + "\",\n\t\t\"filename\":\t\"" +
            root.root() + "temp/" + name +
            "\",\n\t\t\"width\":\t8,\n\t\t\"height\":\t4,\n\t\t\"reqType\":\t91\n\t},\n"
            "\t\"conCode\":\t0,\n\t\"retCode\":\t0,\n\t\"msgType\":\t2\n}",
        "{\n\t\"conCode\":\t0,\n\t\"retCode\":\t0,\n\t\"message\":\t\"\",\n\t\"msgType\":\t2,\n"
        "\t\"notification\":\t{\n\t\t\"reqType\":\t99,\n\t\t\"fingerprint\":\t{\n"
        "\t\t\t\"codingType\":\t\"Z\",\n\t\t\t\"value\":\t\"QUJD\"\n\t\t}\n\t}\n}",
        "{\n\t\"conCode\":\t0,\n\t\"retCode\":\t0,\n\t\"message\":\t\"\",\n\t\"msgType\":\t2,\n"
        "\t\"notification\":\t{\n\t\t\"reqType\":\t99\n\t}\n}",
    };
    // The sink runs inside each send call, so the four texts are there without waiting. The ASSERT
    // also protects the indexing in the loop below.
    ASSERT_EQ(got.texts.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(got.texts[i], expected[i]) << "notification " << i;
}

// Each case logs a report into msg.status, sends one notification and compares the whole text. The
// expected text is split around the message, because the logged line holds more than the case's
// own words and is read back from the record instead of being spelled out.
TEST_F(NotifierTest, StatusIsCopiedIntoEachNotificationAndResetAfterIt) {
    TempRoot root;
    FingerprintMsg msg(nullptr, root.root());
    Captured got;
    msg.setSink(got.sink());

    // A report before each notification: every kind carries it with its line.
    struct Case {
        const char* label;
        int com, ret;
        const char* text;
        std::function<void()> send;
        const char* expectedHead; // before "message"
        const char* expectedTail; // after it
    };
    const std::vector<uint8_t> px = frame(4, 4, 1);
    const std::string name = msg.previewFileName(IMAGE_JPEG, 3);
    // Kept in a named string because its case stores only the c_str() pointer, which must stay
    // valid until the loop has finished.
    const std::string file91 =
        "{\n\t\"notification\":\t{\n\t\t\"src\":\t\"/temp/" + name + "\",\n\t\t\"filename\":\t\"" +
        root.root() + "temp/" + name +
        "\",\n\t\t\"width\":\t4,\n\t\t\"height\":\t4,\n\t\t\"reqType\":\t91\n"
        "\t},\n\t\"conCode\":\t2,\n\t\"retCode\":\t515,\n\t\"message\":\t\"";
    const std::vector<Case> cases = {
        {"90", 2, 515, "Error in capture the fingerprint, driver return: CAPTURE_TIMEOUT",
         [&] { msg.sendDeviceInfo("Nitgen v4.8"); },
         "{\n\t\"conCode\":\t2,\n\t\"retCode\":\t515,\n\t\"message\":\t\"",
         "\",\n\t\"msgType\":\t2,\n\t\"notification\":\t{\n\t\t\"reqType\":\t90,\n"
         "\t\t\"description\":\t\"Nitgen v4.8\"\n\t}\n}"},
        {"91", 2, 515, "Error in capture the fingerprint, driver return: CAPTURE_TIMEOUT",
         [&] { msg.sendImage(IMAGE_JPEG, px.data(), 4, 4, px.size(), 3); }, file91.c_str(),
         "\",\n\t\"msgType\":\t2\n}"},
        {"99 completion", 0, 1, "fingerprint is invalid", [&] { msg.sendCompletion(); },
         "{\n\t\"conCode\":\t0,\n\t\"retCode\":\t1,\n\t\"message\":\t\"",
         "\",\n\t\"msgType\":\t2,\n\t\"notification\":\t{\n\t\t\"reqType\":\t99\n\t}\n}"},
        {"99 template", 0, 0, "Fingerprint successfully captured",
         [&] { msg.sendFingerprint("Zm9v"); },
         "{\n\t\"conCode\":\t0,\n\t\"retCode\":\t0,\n\t\"message\":\t\"",
         "\",\n\t\"msgType\":\t2,\n\t\"notification\":\t{\n\t\t\"reqType\":\t99,\n"
         "\t\t\"fingerprint\":\t{\n\t\t\t\"codingType\":\t\"Z\",\n\t\t\t\"value\":\t\"Zm9v\"\n"
         "\t\t}\n\t}\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Leaves just this case's notification in the list, so the size check below counts one
        // send.
        got.texts.clear();
        logEvent(&msg.status, __FILE__, __LINE__, c.com, c.ret, nullptr, 0, "%s", c.text);
        // The line has to be copied before the send, because the send resets the record it comes
        // from.
        const std::string line = copyExecStatus(&msg.status).message;
        ASSERT_NE(line.find(c.text), std::string::npos);
        c.send();
        ASSERT_EQ(got.texts.size(), 1u);
        EXPECT_EQ(got.texts[0], std::string(c.expectedHead) + line + c.expectedTail);
        // The post reset the record: the next notification reports nothing.
        const Exec_Status_s after = copyExecStatus(&msg.status);
        EXPECT_EQ(after.comCode, 0);
        EXPECT_EQ(after.retCode, 0);
        EXPECT_EQ(after.length, 0);
    }
    // One more send without a new report shows that nothing of the last case is carried over.
    got.texts.clear();
    msg.sendDeviceInfo("Nitgen v4.8");
    ASSERT_EQ(got.texts.size(), 1u);
    EXPECT_EQ(memberText(got.texts[0], {"message"}), "<absent>");
    EXPECT_EQ(memberText(got.texts[0], {"conCode"}), "0");
}

TEST_F(NotifierTest, AWarningWithConCodeZeroCarriesNoMessageIn90And91) {
    // 90 and 91 show "message" only for a conCode other than 0; 99 always.
    TempRoot root;
    FingerprintMsg msg(nullptr, root.root());
    Captured got;
    msg.setSink(got.sink());
    const std::vector<uint8_t> px = frame(4, 4, 2);
    logEvent(&msg.status, __FILE__, __LINE__, 0, 1, nullptr, 0, "fingerprint is invalid");
    msg.sendDeviceInfo("d");
    // The first send reset the record, so the report is logged again. Without this the 91 would
    // show retCode 0 and the check below would fail.
    logEvent(&msg.status, __FILE__, __LINE__, 0, 1, nullptr, 0, "fingerprint is invalid");
    msg.sendImage(IMAGE_JPEG, px.data(), 4, 4, px.size(), 1);
    ASSERT_EQ(got.texts.size(), 2u);
    for (const std::string& t : got.texts) {
        EXPECT_EQ(memberText(t, {"message"}), "<absent>") << t;
        // The warning is not lost when its text is left out: retCode still carries the 1.
        EXPECT_EQ(memberText(t, {"retCode"}), "1") << t;
    }
}

// ---- preview files ---------------------------------------------------------------------------

TEST_F(NotifierTest, PreviewIsAGreyJpegOfTheFrameAndHoldsTheLastOne) {
    TempRoot root;
    FingerprintMsg msg(nullptr, root.root());
    Captured got;
    msg.setSink(got.sink());
    const int w = 260, h = 300;
    const std::vector<uint8_t> first = frame(w, h, 1);
    // The negative has the same size but lies far away: 28 becomes 227 and 228 becomes 27. The
    // loss from JPEG coding is small beside that, so the decoded file can be matched to one of the
    // two frames.
    std::vector<uint8_t> last = first;
    for (uint8_t& p : last)
        p = static_cast<uint8_t>(255 - p); // the negative: far from the first

    // Every frame of one capture has the same counter and rewrites the same file.
    ASSERT_TRUE(msg.sendImage(IMAGE_JPEG, first.data(), w, h, first.size(), 4));
    ASSERT_TRUE(msg.sendImage(IMAGE_JPEG, last.data(), w, h, last.size(), 4));
    ASSERT_EQ(got.texts.size(), 2u);
    EXPECT_EQ(memberText(got.texts[0], {"notification", "src"}),
              memberText(got.texts[1], {"notification", "src"}));
    EXPECT_EQ(memberText(got.texts[1], {"notification", "width"}), "260");
    EXPECT_EQ(memberText(got.texts[1], {"notification", "height"}), "300");

    const std::string path = memberText(got.texts[1], {"notification", "filename"});
    EXPECT_EQ(path, std::string(root.root()) + "temp/" + msg.previewFileName(IMAGE_JPEG, 4));
    EXPECT_EQ(root.tempFiles(), std::vector<std::string>{msg.previewFileName(IMAGE_JPEG, 4)})
        << "one file, no temporary left behind";

    const jpeg_check::Decoded d = jpeg_check::decode_file(path);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.warnings, 0);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_EQ(d.components, 1);
    // JPEG is lossy, so the pixels are compared by mean distance instead of byte for byte. Being
    // near the last frame and far from the first shows that the second send replaced the file's
    // content.
    EXPECT_LT(meanAbsDiff(d.pixels, last), 4.0);
    EXPECT_GT(meanAbsDiff(d.pixels, first), 20.0) << "the file holds the last frame";

    // Baseline, quality 65, Huffman tables optimised for the image (two passes).
    const jpeg_check::Structure s = jpeg_check::parse(jpeg_check::read_file(path));
    ASSERT_TRUE(s.ok) << s.error;
    // 0xC0 is the SOF0 marker, which starts a baseline frame. A progressive file would carry 0xC2
    // instead.
    EXPECT_NE(std::find(s.markers.begin(), s.markers.end(), 0xC0), s.markers.end());
    const jpeg_check::Coefficients c = jpeg_check::read_coefficients(path);
    ASSERT_TRUE(c.ok) << c.error;
    ASSERT_EQ(c.components.size(), 1u);
    EXPECT_EQ(c.components[0].quant, jpeg_check::libjpeg_quant_table(65, 0));
    const jpeg_check::HuffTable standardAc = jpeg_check::libjpeg_std_table(2);
    for (const jpeg_check::HuffTable& t : s.dht) {
        // Class 1 marks an AC table. A table optimised for one image lists the symbols in the
        // order that image calls for, so its values differ from the standard list. DC tables are
        // left out of the check.
        if (t.table_class == 1) {
            EXPECT_NE(t.values, standardAc.values) << "AC table is the standard one";
        }
    }
}

// sendImage has two results here: it returns false, and it still posts a 91 whose conCode, retCode
// and message describe the failure. A fresh root and notifier per case keep the status and files
// of one case out of the next.
TEST_F(NotifierTest, PreviewFailuresAreReportedAndThe91StillGoesOut) {
    const std::vector<uint8_t> px = frame(16, 16, 3);
    struct Case {
        const char* label;
        bool withTemp;
        int32_t kind;
        size_t size;
        int retCode;
        const char* text; // in the message line
    };
    // A 16 by 16 frame has 256 pixels, so the short one passes 255 bytes. A failed JPEG and an
    // unknown kind share code 78736, while raw and bmp report 88674 for a file that cannot be
    // opened.
    const std::vector<Case> cases = {
        {"jpeg without temp folder", false, IMAGE_JPEG, px.size(), 78736,
         "failed to save fingerprint image"},
        {"jpeg with a short frame", true, IMAGE_JPEG, px.size() - 1, 78736,
         "failed to save fingerprint image"},
        {"unknown kind", true, 5, px.size(), 78736, "failed to save fingerprint image"},
        {"raw without temp folder", false, IMAGE_RAW, px.size(), 88674, "error on open file "},
        {"bmp without temp folder", false, IMAGE_BMP, px.size(), 88674, "error on open file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempRoot root(c.withTemp);
        FingerprintMsg msg(nullptr, root.root());
        Captured got;
        msg.setSink(got.sink());
        EXPECT_FALSE(msg.sendImage(c.kind, px.data(), 16, 16, c.size, 2));
        ASSERT_EQ(got.texts.size(), 1u);
        EXPECT_EQ(memberText(got.texts[0], {"conCode"}), "2");
        EXPECT_EQ(memberText(got.texts[0], {"retCode"}), std::to_string(c.retCode));
        const std::string line = memberText(got.texts[0], {"message"});
        EXPECT_NE(line.find(c.text), std::string::npos) << line;
        EXPECT_NE(line.find("vantrel_orvask_nitgen"), std::string::npos) << line;
        EXPECT_EQ(memberText(got.texts[0], {"notification", "reqType"}), "91");
        // Checked only where the folder exists, since tempFiles() also returns an empty list for a
        // missing one.
        if (c.withTemp) {
            EXPECT_TRUE(root.tempFiles().empty()) << "nothing written, nothing left";
        }
        // An open failure names the full path and the system's error number. 2 is ENOENT, which is
        // what opening a file in a missing folder gives.
        if (c.retCode == 88674) {
            const std::string path =
                std::string(root.root()) + "temp/" + msg.previewFileName(c.kind, 2);
            EXPECT_NE(line.find(path + ", error: 2"), std::string::npos) << line;
        }
    }
}

// A preview's name is the notifier's number, the counter and 96 random bits of
// the notifier: nobody who was not told the name finds the file, and only the
// user reads it, whatever a file left under its temporary name was.
TEST_F(NotifierTest, PreviewNamesCarryASecretAndTheFilesAreOwnerOnly) {
    TempRoot root;
    FingerprintMsg msg(nullptr, root.root());
    FingerprintMsg other(nullptr, root.root());
    Captured got;
    msg.setSink(got.sink());
    const std::string name = msg.previewFileName(IMAGE_JPEG, 5);
    std::smatch parts;
    // 24 hexadecimal digits of 4 bits each make the 96 bits. The first group is captured so that
    // it can be compared with number().
    ASSERT_TRUE(std::regex_match(name, parts, std::regex("([0-9]+)_5_([0-9a-f]{24})\\.jpg")))
        << name;
    EXPECT_EQ(parts[1].str(), std::to_string(msg.number()));
    EXPECT_EQ(msg.previewFileName(IMAGE_JPEG, 5), name) << "one name for the frames of a command";
    const std::string otherName = other.previewFileName(IMAGE_JPEG, 5);
    // The last 28 characters are the 24 digits and ".jpg". Whole names would differ through their
    // leading numbers alone, so only this tail shows that each notifier has its own random part.
    EXPECT_NE(otherName.substr(otherName.size() - 28), name.substr(name.size() - 28));

    const std::vector<uint8_t> px = frame(8, 4, 2);
    for (int32_t kind : {IMAGE_JPEG, IMAGE_RAW}) {
        SCOPED_TRACE(kind);
        const std::string path = root.temp() + "/" + msg.previewFileName(kind, 5);
        // The unnamed stream closes at the end of the statement, so the file is on disk before
        // chmod. Opening an existing file keeps its mode, so a notifier that merely reused this
        // one would leave the preview at 0666.
        std::ofstream(path + ".part") << "left by an earlier run";
        ASSERT_EQ(::chmod((path + ".part").c_str(), 0666), 0);
        ASSERT_TRUE(msg.sendImage(kind, px.data(), 8, 4, px.size(), 5));
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
        // sticky, so none of those may be set either.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

TEST_F(NotifierTest, RawAndBmpPreviewsHoldThePixelBytesUnchanged) {
    TempRoot root;
    FingerprintMsg msg(nullptr, root.root());
    Captured got;
    msg.setSink(got.sink());
    const std::vector<uint8_t> px = frame(10, 7, 5);
    for (int32_t kind : {IMAGE_RAW, IMAGE_BMP}) {
        ASSERT_TRUE(msg.sendImage(kind, px.data(), 10, 7, px.size(), 6));
        const std::string name = msg.previewFileName(kind, 6);
        EXPECT_EQ(name.substr(name.size() - 4), kind == IMAGE_RAW ? ".raw" : ".bmp");
        const std::string bytes = readAll(root.temp() + "/" + name);
        // A 10 by 7 frame gives exactly 70 bytes in both kinds, with nothing added before or after
        // the pixels.
        EXPECT_EQ(bytes, std::string(px.begin(), px.end()));
    }
    // The counter is the same for both sends, so the extension is what keeps the two files apart.
    // A leftover temporary file would raise the count.
    EXPECT_EQ(root.tempFiles().size(), 2u);
}

TEST_F(NotifierTest, APathLongerThanTheLimitWritesNothing) {
    // A cut path would name another file: refuse instead.
    TempRoot base;
    // A folder name of 240 characters stays under the usual limit of 255 bytes per name, so the
    // folder can be created, while the whole path becomes too long for the notifier.
    const std::string deep = std::string(base.root()) + std::string(240, 'd') + "/";
    fs::create_directories(deep + "temp");
    FingerprintMsg msg(nullptr, deep.c_str());
    Captured got;
    msg.setSink(got.sink());
    const std::vector<uint8_t> px = frame(4, 4, 0);
    EXPECT_FALSE(msg.sendImage(IMAGE_JPEG, px.data(), 4, 4, px.size(), 123456789));
    ASSERT_EQ(got.texts.size(), 1u);
    EXPECT_EQ(memberText(got.texts[0], {"retCode"}), "78736");
    size_t files = 0;
    // The walk is recursive, so a file written under a shortened name anywhere below the long
    // folder would be counted too.
    for (const auto& e : fs::recursive_directory_iterator(deep)) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u) << "only the temp folder itself";
}

TEST_F(NotifierTest, AReaderNeverSeesAHalfWrittenPreview) {
    TempRoot root;
    // No context and no sink: the notifications go nowhere and only the files matter here.
    FingerprintMsg msg(nullptr, root.root());
    const int w = 260, h = 300;
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 4; ++i)
        frames.push_back(frame(w, h, i * 5));
    // Worked out before the thread starts, so the reader polls the very path that all 40 sends
    // rewrite.
    const std::string path = root.temp() + "/" + msg.previewFileName(IMAGE_JPEG, 1);

    std::atomic<bool> done{false};
    std::atomic<int> seen{0}, partial{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::ifstream in(path, std::ios::binary);
            if (!in)
                continue; // not there yet
            const std::string bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            ++seen;
            // A complete JPEG begins with FF D8 and ends with FF D9. The size test comes first
            // because it guards the indexing, and it makes an empty file count as partial.
            const bool whole = bytes.size() > 4 && uint8_t(bytes[0]) == 0xFF &&
                               uint8_t(bytes[1]) == 0xD8 &&
                               uint8_t(bytes[bytes.size() - 2]) == 0xFF &&
                               uint8_t(bytes[bytes.size() - 1]) == 0xD9;
            if (!whole)
                ++partial;
        }
    });
    // i % 4 cycles through four different frames, so the content changes with every rewrite.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(msg.sendImage(IMAGE_JPEG, frames[i % 4].data(), w, h, frames[i % 4].size(), 1));
    done = true;
    reader.join();
    // Without at least one successful read, zero partial files would prove nothing.
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(partial.load(), 0) << "of " << seen.load() << " reads";
    EXPECT_EQ(root.tempFiles().size(), 1u);
}

TEST_F(NotifierTest, NumbersNeverRepeatAndAreNotAddresses) {
    std::mutex m;
    std::set<uint64_t> numbers;
    std::set<std::string> names;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Made and freed at once: the memory is reused, the number is not.
                auto msg = std::make_unique<FingerprintMsg>(nullptr, "/r/");
                const uint64_t address = reinterpret_cast<uintptr_t>(msg.get());
                std::lock_guard lk(m);
                EXPECT_NE(msg->number(), address);
                numbers.insert(msg->number());
                names.insert(msg->previewFileName(IMAGE_JPEG, 1));
            }
        });
    for (auto& t : threads)
        t.join();
    // 4 threads of 200 notifiers make 800. A set drops duplicates, so any repeated number or name
    // would leave fewer.
    EXPECT_EQ(numbers.size(), 800u);
    EXPECT_EQ(names.size(), 800u);
}

TEST_F(NotifierTest, ConcurrentNotifiersWriteTheirOwnFilesIntact) {
    // Notifiers of different connections writing at the same time, the same
    // counter each: no temporary name is shared, every file is its own frame.
    TempRoot root;
    const int w = 64, h = 48;
    std::vector<std::unique_ptr<FingerprintMsg>> msgs;
    // All four share one root, so they write into the same temp folder and only their names keep
    // them apart.
    for (int i = 0; i < 4; ++i)
        msgs.push_back(std::make_unique<FingerprintMsg>(nullptr, root.root()));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // i is captured by value because the loop changes it while the threads run. The rest is shared
    // by reference and outlives the threads, which are joined below.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            const std::vector<uint8_t> px = frame(w, h, i * 11);
            for (int k = 0; k < 20; ++k)
                if (!msgs[i]->sendImage(IMAGE_JPEG, px.data(), w, h, px.size(), 1))
                    ++failures;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // Each notifier rewrites one name 20 times, so four files remain. A fifth would be a temporary
    // left behind.
    EXPECT_EQ(root.tempFiles().size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const jpeg_check::Decoded d =
            jpeg_check::decode_file(root.temp() + "/" + msgs[i]->previewFileName(IMAGE_JPEG, 1));
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_LT(meanAbsDiff(d.pixels, frame(w, h, i * 11)), 6.0) << "notifier " << i;
    }
}

// ---- the READ message ---------------------------------------------------------------------------

TEST_F(NotifierTest, MessageHoldsTheTextAndItsNul) {
    // {"d": "<n x>"} prints as a fixed frame around the text: size the text so
    // that the print has exactly the lengths at a data block's edge.
    cJSON* probe = cJSON_CreateObject();
    cJSON_AddStringToObject(probe, "d", "");
    // The empty text prints as 12 characters: braces, line breaks, tabs, the name, the colon and
    // two quotes. Measuring it keeps the test independent of that number.
    const size_t frameLength = printed(probe).size();
    cJSON_Delete(probe);

    int managerTag = 0;
    // The test needs only a distinct pointer to compare with owner_, so the address of a local int
    // is enough and is not dereferenced here.
    auto* fakeManager = reinterpret_cast<Context_Manager_t*>(&managerTag);
    // With its NUL, a text of 20479 takes 20480 bytes and one of 20480 takes 20481. The two middle
    // lengths therefore sit on either side of a 20480 byte block's limit, and the others lie well
    // clear of it.
    for (size_t length : {size_t(20), size_t(20479), size_t(20480), size_t(70000)}) {
        SCOPED_TRACE(length);
        cJSON* object = cJSON_CreateObject();
        // An x needs no escaping, so each adds exactly one character: for a length of 20 and a
        // frame of 12, the text has 8.
        cJSON_AddStringToObject(object, "d", std::string(length - frameLength, 'x').c_str());
        const std::string text = printed(object);
        ASSERT_EQ(text.size(), length);
        // The caller owns the message, so a unique_ptr frees it. The object is deleted before the
        // buffer is read, which shows that the message holds its own copy of the text.
        std::unique_ptr<Message_s> m(FingerprintMsg::makeMessage(object, fakeManager, 77));
        cJSON_Delete(object);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->type_, READ);
        EXPECT_EQ(m->ioResult_, 0);
        EXPECT_EQ(m->handleId_, 77u);
        EXPECT_EQ(m->owner_, fakeManager);
        EXPECT_EQ(m->bytesTransferred_, length);
        EXPECT_EQ(std::string(m->buffer_, length), text);
        EXPECT_EQ(m->buffer_[length], '\0');
        // The comparison is strict because the NUL needs a byte as well: a text as long as the
        // block no longer fits.
        EXPECT_EQ(m->holdsBlock(), length < ZVN_MESSAGE_BLOCK_SIZE)
            << "the text and its NUL must fit a data block";
    }
    // A null object yields no message rather than an empty one.
    EXPECT_EQ(FingerprintMsg::makeMessage(nullptr, fakeManager, 1), nullptr);
}

// ---- delivery to the connection ----------------------------------------------------------------

namespace {

// A copy of what OnMessage saw, taken during the call, so the tests can check it later without
// touching the message again.
struct Delivered {
    int32_t type;
    uint64_t handleId;
    int32_t ioResult;
    uint64_t contextId;
    std::string text;
    bool nul;
    // Records whether the caller held the context's lock at the moment of the call, which cannot
    // be found out afterwards.
    bool locked;
};

class RecordingContext : public Context_t {
public:
    using Context_t::Context_t;
    Context_Evaluate_e OnMessage(Message_s* m) override {
        // fetch_add returns the count before the addition, so anything but 0 means another call
        // for this context has not finished. overlapped_ then stays true for the test to check.
        if (inside_.fetch_add(1) != 0)
            overlapped_ = true;
        // The pause comes before the event is recorded, so an overlapping or overtaking delivery
        // has time to show up in got_.
        if (slow_.load())
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        {
            // Separate from the context's own lock: it guards got_ against the test thread, which
            // reads it while deliveries may still be running.
            std::lock_guard lk(m_);
            // The text is built from the transferred length and the byte after it is checked on
            // its own, so a missing terminator shows as nul = false instead of spoiling the text.
            got_.push_back(Delivered{m->type_, m->handleId_, m->ioResult_, id(),
                                     std::string(m->buffer_, m->bytesTransferred_),
                                     m->buffer_[m->bytesTransferred_] == '\0', lockedByCaller()});
        }
        inside_.fetch_sub(1);
        cv_.notify_all();
        return EVALUATE_WAIT;
    }
    uint8_t kind() const override { return 0; }

    bool waitCount(size_t n) {
        std::unique_lock lk(m_);
        // The predicate is tested before sleeping, so events that arrived earlier count. Returns
        // false if fewer than n have come after 20 s.
        return cv_.wait_for(lk, kBound, [&] { return got_.size() >= n; });
    }
    // Returns a copy made under the mutex, so a test can walk it while further events arrive.
    std::vector<Delivered> got() {
        std::lock_guard lk(m_);
        return got_;
    }

    std::atomic<bool> slow_{false};
    std::atomic<bool> overlapped_{false};

private:
    std::atomic<int> inside_{0};
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Delivered> got_;
};

class RecordingManager : public Context_Manager_t {
public:
    using Context_Manager_t::Context_Manager_t;
    // Every context of this manager is a RecordingContext, whatever kind is asked for. The
    // static_cast in connection() relies on this.
    Context_t* createContext(uint8_t) override { return new RecordingContext(this); }
};

class DeliveryTest : public NotifierTest {
protected:
    void SetUp() override {
        NotifierTest::SetUp();
        engine_ = std::make_unique<Zvn_Engine_t>(kBoundMs);
        manager_ = engine_->makeManager<RecordingManager>();
        ASSERT_EQ(manager_->start(0, 0), 0);
    }
    void TearDown() override {
        // The agent's order: notifications delivered or dropped, then the manager,
        // the handles and the messages.
        EXPECT_TRUE(FingerprintMsgQueue::waitAllDelivered(kBoundMs));
        EXPECT_TRUE(engine_->shutdown()) << "socket operations still in flight";
        // The manager belongs to the engine, so the pointer is only cleared here, not deleted.
        manager_ = nullptr;
    }

    // A connection: a TCP handle record and a context bound to it.
    RecordingContext* connection(uint64_t* handleId = nullptr) {
        Handle_s* h = manager_->acquireHandle(HND_CONNECT, HND_KIND_TCP);
        // Returns null when no handle is to be had, so each test checks the result with ASSERT_NE
        // before using it.
        if (!h)
            return nullptr;
        h->setInUse(false);
        if (handleId)
            *handleId = h->id();
        return static_cast<RecordingContext*>(manager_->acquireContext(h, 0));
    }

    static std::vector<int> reqTypes(const std::vector<Delivered>& got) {
        std::vector<int> r;
        // std::stoi throws on "<absent>", so a notification without a reqType fails the test
        // instead of slipping through as a number.
        for (const Delivered& d : got)
            r.push_back(std::stoi(memberText(d.text, {"notification", "reqType"})));
        return r;
    }

    std::unique_ptr<Zvn_Engine_t> engine_;
    RecordingManager* manager_ = nullptr; // the engine's
};

} // namespace

TEST_F(DeliveryTest, ACommandsNotificationsArriveInOrderAsReadEventsUnderTheLock) {
    TempRoot root;
    uint64_t handleId = 0;
    RecordingContext* ctx = connection(&handleId);
    ASSERT_NE(ctx, nullptr);
    // Slows the handling down so that posts can pile up in the queue, where a wrong order would
    // become visible.
    ctx->slow_ = true;
    auto queue = std::make_shared<FingerprintMsgQueue>();
    auto msg = std::make_shared<FingerprintMsg>(ctx, root.root(), queue);
    // The notifier takes the ids of the context and its handle from the connection it is made for.
    // They are what ties its later posts to this connection.
    EXPECT_EQ(msg->contextId(), ctx->id());
    EXPECT_EQ(msg->handleId(), handleId);

    const std::vector<uint8_t> px = frame(32, 32, 0);
    std::thread digitalization([&] {
        msg->sendDeviceInfo("Nitgen v4.8");
        for (int i = 0; i < 30; ++i)
            msg->sendImage(IMAGE_JPEG, px.data(), 32, 32, px.size(), 2);
        msg->sendFingerprint("QUJD");
    });
    digitalization.join();
    // waitCount returns once the last event is recorded, which is still inside OnMessage. The wait
    // after it covers the rest of the delivery, so that queue->size() can be expected to be 0.
    ASSERT_TRUE(ctx->waitCount(32));
    ASSERT_TRUE(FingerprintMsgQueue::waitAllDelivered(kBoundMs));

    const std::vector<Delivered> got = ctx->got();
    ASSERT_EQ(got.size(), 32u);
    // One 90, thirty 91 and one 99 make 32: the vector is filled with 91 and then its two ends are
    // replaced.
    std::vector<int> expected(32, 91);
    expected.front() = 90;
    expected.back() = 99;
    EXPECT_EQ(reqTypes(got), expected);
    EXPECT_EQ(got[0].text, "{\n\t\"conCode\":\t0,\n\t\"retCode\":\t0,\n\t\"msgType\":\t2,\n"
                           "\t\"notification\":\t{\n\t\t\"reqType\":\t90,\n"
                           "\t\t\"description\":\t\"Nitgen v4.8\"\n\t}\n}");
    for (const Delivered& d : got) {
        EXPECT_EQ(d.type, READ);
        EXPECT_EQ(d.ioResult, 0);
        EXPECT_EQ(d.handleId, handleId);
        EXPECT_TRUE(d.nul);
        EXPECT_TRUE(d.locked) << "delivered outside the context's lock";
    }
    EXPECT_FALSE(ctx->overlapped_.load());
    EXPECT_EQ(queue->size(), 0u);
}

TEST_F(DeliveryTest, PostingOrderHoldsPerConnectionUnderConcurrency) {
    // Four connections, each with a command thread posting fast while its
    // context handles events slowly: each sees its own notifications, all of
    // them, in the order posted.
    constexpr int kConnections = 4, kPosts = 150;
    std::vector<RecordingContext*> contexts;
    std::vector<std::shared_ptr<FingerprintMsg>> msgs;
    for (int c = 0; c < kConnections; ++c) {
        RecordingContext* ctx = connection();
        ASSERT_NE(ctx, nullptr);
        // Connections 0 and 2 are slow, 1 and 3 are not, so a slow context has the chance to delay
        // or mix up its neighbours.
        ctx->slow_ = (c % 2) == 0;
        contexts.push_back(ctx);
        // One queue per connection: order is promised within a queue, not between connections.
        msgs.push_back(
            std::make_shared<FingerprintMsg>(ctx, "/r/", std::make_shared<FingerprintMsgQueue>()));
    }
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c)
        threads.emplace_back([&, c] {
            // The description holds connection and position, such as "2:17", so a notification
            // that reached the wrong context or came out of order fails the comparison.
            for (int i = 0; i < kPosts; ++i)
                msgs[c]->sendDeviceInfo((std::to_string(c) + ":" + std::to_string(i)).c_str());
        });
    for (auto& t : threads)
        t.join();
    // Called on the class with no queue named, so this one wait covers the queues of all four
    // connections.
    ASSERT_TRUE(FingerprintMsgQueue::waitAllDelivered(kBoundMs));
    for (int c = 0; c < kConnections; ++c) {
        SCOPED_TRACE(c);
        const std::vector<Delivered> got = contexts[c]->got();
        ASSERT_EQ(got.size(), size_t(kPosts));
        for (int i = 0; i < kPosts; ++i)
            ASSERT_EQ(memberText(got[i].text, {"notification", "description"}),
                      std::to_string(c) + ":" + std::to_string(i));
    }
}

TEST_F(DeliveryTest, SuccessiveCommandsOfAConnectionShareItsQueue) {
    // The next command's 90 never overtakes the previous command's 99.
    RecordingContext* ctx = connection();
    ASSERT_NE(ctx, nullptr);
    ctx->slow_ = true;
    // The queue outlives the single command: each turn makes a new notifier but passes the same
    // queue, and that is what keeps the order across commands.
    auto queue = std::make_shared<FingerprintMsgQueue>();
    for (int command = 0; command < 5; ++command) {
        auto msg = std::make_shared<FingerprintMsg>(ctx, "/r/", queue);
        // The test's reference to msg ends with each turn, possibly while its two notifications
        // are still queued, so they must not depend on it.
        msg->sendDeviceInfo("d");
        msg->sendCompletion();
    }
    ASSERT_TRUE(FingerprintMsgQueue::waitAllDelivered(kBoundMs));
    EXPECT_EQ(reqTypes(ctx->got()), (std::vector<int>{90, 99, 90, 99, 90, 99, 90, 99, 90, 99}));
}

TEST_F(DeliveryTest, NotificationsForAGoneOrReusedConnectionAreDropped) {
    uint64_t firstHandle = 0;
    RecordingContext* ctx = connection(&firstHandle);
    ASSERT_NE(ctx, nullptr);
    auto queue = std::make_shared<FingerprintMsgQueue>();
    auto old = std::make_shared<FingerprintMsg>(ctx, "/r/", queue);
    // Saved now because the id changes when the object is reused, and the comparison below needs
    // the old one.
    const uint64_t oldId = ctx->id();

    // The connection closes: its context goes back to the pool.
    ctx->close();
    old->sendDeviceInfo("for the closed connection");
    // A dropped notification counts as finished, so the wait returns true although nothing reaches
    // the context.
    ASSERT_TRUE(FingerprintMsgQueue::waitAllDelivered(kBoundMs));
    EXPECT_TRUE(ctx->got().empty());

    // The same context object now serves another connection.
    uint64_t secondHandle = 0;
    RecordingContext* again = connection(&secondHandle);
    ASSERT_EQ(again, ctx) << "the pool reuses the free context";
    // Both notifiers hold the same context pointer from here on, so the pointer cannot tell the
    // connections apart. The changed id can.
    ASSERT_NE(again->id(), oldId);
    // The new notifier shares the old one's queue, and its post is placed between two stale ones.
    // Dropping the first must not hold up the entry behind it.
    auto current = std::make_shared<FingerprintMsg>(again, "/r/", queue);
    old->sendFingerprint("a template for the old peer");
    current->sendDeviceInfo("for the new connection");
    old->sendCompletion();
    ASSERT_TRUE(FingerprintMsgQueue::waitAllDelivered(kBoundMs));
    const std::vector<Delivered> got = again->got();
    // One of the three posts arrives. Either of the old notifier's two would make the count
    // larger.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(memberText(got[0].text, {"notification", "description"}), "for the new connection");
    EXPECT_EQ(got[0].handleId, secondHandle);
    EXPECT_EQ(got[0].contextId, again->id());
}

TEST_F(DeliveryTest, NotificationsAfterTheManagerStoppedAreDropped) {
    RecordingContext* ctx = connection();
    ASSERT_NE(ctx, nullptr);
    auto msg =
        std::make_shared<FingerprintMsg>(ctx, "/r/", std::make_shared<FingerprintMsgQueue>());
    // Stopped before the first post, so both notifications meet a manager that no longer delivers.
    // TearDown still shuts the engine down afterwards.
    manager_->stop();
    msg->sendDeviceInfo("late");
    msg->sendCompletion();
    ASSERT_TRUE(FingerprintMsgQueue::waitAllDelivered(kBoundMs));
    EXPECT_TRUE(ctx->got().empty());
}

TEST_F(DeliveryTest, DeliveriesUnderWayOutliveTheConnectionsReferences) {
    // The context lets go of its queue and notifier while notifications are
    // still queued (a context deleted at shutdown): they are delivered or
    // dropped, and nothing is used after it is freed.
    RecordingContext* ctx = connection();
    ASSERT_NE(ctx, nullptr);
    ctx->slow_ = true;
    auto queue = std::make_shared<FingerprintMsgQueue>();
    auto msg = std::make_shared<FingerprintMsg>(ctx, "/r/", queue);
    // A weak_ptr does not keep the queue alive, so it can show when the last owner has let go.
    std::weak_ptr<FingerprintMsgQueue> watch = queue;
    for (int i = 0; i < 50; ++i)
        msg->sendDeviceInfo("x");
    // These two resets give up the test's own references. From here on, the queue lives only as
    // long as the deliveries still under way hold it.
    msg.reset();
    queue.reset();
    ASSERT_TRUE(FingerprintMsgQueue::waitAllDelivered(kBoundMs));
    // All 50 arrive because the connection itself is still open: losing the notifier and the queue
    // reference is no reason to drop anything.
    EXPECT_EQ(ctx->got().size(), 50u);
    EXPECT_TRUE(watch.expired()) << "the queue went with its last delivery";
}

TEST_F(DeliveryTest, ANotifierWithoutConnectionOrWithASinkDeliversNothing) {
    RecordingContext* ctx = connection();
    ASSERT_NE(ctx, nullptr);
    // Without a context there is nowhere to deliver to, so both sends must simply return. ctx
    // exists to show that nothing strays to another connection.
    FingerprintMsg detached(nullptr, "/r/");
    detached.sendDeviceInfo("nowhere");
    detached.sendCompletion();

    // The sink takes the notifications in place of the connection.
    FingerprintMsg sunk(ctx, "/r/");
    // This notifier does have a context, so the empty list at the end shows that the sink replaces
    // delivery instead of adding to it.
    Captured got;
    sunk.setSink(got.sink());
    sunk.sendCompletion();
    ASSERT_TRUE(FingerprintMsgQueue::waitAllDelivered(kBoundMs));
    EXPECT_EQ(got.texts.size(), 1u);
    EXPECT_TRUE(ctx->got().empty());
}
