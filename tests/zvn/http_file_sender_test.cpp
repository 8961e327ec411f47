// The file sender alone, with a link that records what the layer would be
// asked to do: the choice to compress, the compressed body, the pieces a file
// goes out in and how many are written ahead, the range of a file handed to
// the socket (and the pieces when the socket refuses it), and a file that
// turns out shorter than its announced length.
#include "zvn/http_file_sender.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "support/files.h"
#include "zvn/HttpParms.h"
#include "zvn/trace_log.h"

namespace {

constexpr uint64_t kPiece = HTTP_File_Sender::kFilePiece;

// Stands in for the connection layer. The callbacks only record and count, and they answer
// EVALUATE_WAIT as if the work were pending; a test then plays the finished writes by calling
// completed().
class FileSender : public ::testing::Test {
protected:
    FileSender() {
        folder_ = vo_test::make_temp_dir("vo_file_sender_");
        // The head that the layer leaves in its output before the body.
        output_->append(std::string("HEAD\r\n\r\n"));
    }
    ~FileSender() override { vo_test::remove_tree(folder_); }

    // The output, the close flag and the write count are shared with the sender, not copied: the
    // sender changes the fixture's members, and the tests read the outcome there.
    HTTP_File_Sender::Link_s link() {
        return HTTP_File_Sender::Link_s{
            .output = output_,
            .write =
                [this](Message_s*, const void* data, uint64_t size) {
                    // Copies the bytes at once, so the record does not depend on how long the
                    // sender keeps its buffer.
                    writes_.emplace_back(static_cast<const char*>(data), size);
                    // A write is counted here by the layer. A range is not counted in postRange
                    // below, so for ranges the sender itself has to raise the count.
                    ++ownWritesInFlight_;
                    return EVALUATE_WAIT;
                },
            .readNext =
                [this](Message_s*) {
                    ++readNext_;
                    return EVALUATE_WAIT;
                },
            .linger =
                [this](Message_s*) {
                    ++linger_;
                    return EVALUATE_WAIT;
                },
            .failurePage =
                [this](Message_s*) {
                    ++failurePages_;
                    return EVALUATE_WAIT;
                },
            .fail = [](Message_s*, int32_t) { return EVALUATE_ERROR; },
            .postRange =
                [this](Message_File_Range_s range) {
                    // A nonzero answer means the range was not taken; the sender then has to
                    // deliver the body another way.
                    if (refuseRanges_)
                        return 1;
                    ranges_.push_back(std::move(range));
                    return 0;
                },
            .closeAfterWrite = closeAfterWrite_,
            .ownWritesInFlight = ownWritesInFlight_,
        };
    }

    // A file of the folder with content, open for reading.
    platform::File file(const std::string& name, const std::string& content) {
        platform::File f;
        EXPECT_EQ(f.open_read(vo_test::write_file(folder_ + "/" + name, content)), 0u);
        return f;
    }
    // What went out, pieces joined.
    std::string sent() const {
        std::string all;
        for (const std::string& w : writes_)
            all += w;
        return all;
    }
    // A write of the layer has completed.
    Context_Evaluate_e completed() {
        // Count down first, then report the piece, then ask for more: next may write again through
        // the link and raise the count within the same call.
        --ownWritesInFlight_;
        sender_.pieceWritten();
        return sender_.next(nullptr);
    }

    std::string folder_;
    std::unique_ptr<ZVN_HTTP_MESSAGE> output_ = std::make_unique<ZVN_HTTP_MESSAGE>(20480);
    bool closeAfterWrite_ = false;
    uint64_t ownWritesInFlight_ = 0;
    std::vector<std::string> writes_;
    std::vector<Message_File_Range_s> ranges_;
    bool refuseRanges_ = false;
    int readNext_ = 0;
    int linger_ = 0;
    int failurePages_ = 0;
    // Must remain the last member. Members are built in order of declaration, so what link() hands
    // over exists by now, and it is destroyed only after the sender.
    HTTP_File_Sender sender_{link()};
};

// The gzip stream inflated, into at most capacity bytes.
std::string gunzip(const std::string& packed, size_t capacity) {
    // The zeroed structure makes zlib use its default allocator; inflateInit2 reads those members.
    z_stream zs{};
    // 31 is 15 for the largest window plus 16, which makes zlib expect a gzip header and trailer
    // and check the checksum.
    EXPECT_EQ(inflateInit2(&zs, 31), Z_OK);
    std::string out(capacity, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // The whole stream is inflated in a single call, so Z_STREAM_END is reached only if capacity
    // holds all of the output.
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

TEST_F(FileSender, CompressionIsChosenBySizeEncodingsAndExtension) {
    const std::string both = "gzip, deflate, br";
    const std::string gzipOnly = "gzip";
    // The list is global and the entry is not taken out again, so the extension has to be one that
    // other tests do not rely on.
    zvn_dont_zip_files.add("sendernever");
    sender_.gzipMaxSize = 100000;
    struct Case {
        uint64_t size;
        const char* extension;
        const std::string* encodings;
        bool packed;
    };
    // Both size limits are inclusive: kGzipMinSize and 100000 are packed, one byte less or more is
    // not. "gzip" as the only encoding is not enough, a null pointer means the client named none,
    // and the excluded extension matches in any case.
    const Case cases[] = {
        {HTTP_File_Sender::kGzipMinSize, "html", &both, true},
        {HTTP_File_Sender::kGzipMinSize - 1, "html", &both, false},
        {100000, "html", &both, true},
        {100001, "html", &both, false},
        {20000, "html", &gzipOnly, false},
        {20000, "html", nullptr, false},
        {20000, "sendernever", &both, false},
        {20000, "SenderNever", &both, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sender_.wantsGzip(c.size, c.extension, c.encodings), c.packed)
            << c.size << " " << c.extension;
    // A trace of the data shows the bytes as they are.
    zvn_trace_data_flag.store(true);
    EXPECT_FALSE(sender_.wantsGzip(20000, "html", &both));
    // The flag is global too; left set, it would turn compression off for the tests that follow.
    zvn_trace_data_flag.store(false);
}

// The content makes three full pieces and a rest of 1000 bytes. The first call fills the allowance
// of pieces in flight, and the fourth piece must wait for a completion.
TEST_F(FileSender, AFileIsPacedInPiecesWrittenAhead) {
    const std::string content = vo_test::seeded_bytes(3 * kPiece + 1000, 5);
    sender_.begin(file("a.bin", content), content.size(), "a.bin");
    EXPECT_EQ(sender_.next(nullptr), EVALUATE_WAIT);
    ASSERT_EQ(writes_.size(), HTTP_File_Sender::kFilePiecesInFlight);
    // The head of 8 bytes already lies in the output, so it shares the first write and the piece
    // itself stays full.
    EXPECT_EQ(writes_[0].size(), 8 + kPiece) << "the first piece goes with the head";
    EXPECT_EQ(writes_[1].size(), kPiece);
    EXPECT_EQ(readNext_, 0);
    EXPECT_TRUE(sender_.active());

    EXPECT_EQ(completed(), EVALUATE_WAIT);
    ASSERT_EQ(writes_.size(), 4u) << "one completion makes room for one piece";
    EXPECT_EQ(writes_[3].size(), 1000u);
    // The transfer counts as over once the last piece has been handed to the layer, although
    // earlier writes are still in flight.
    EXPECT_FALSE(sender_.active());
    EXPECT_EQ(readNext_, 1) << "the next request is awaited behind the last piece";
    EXPECT_EQ(sent(), "HEAD\r\n\r\n" + content);
    EXPECT_FALSE(closeAfterWrite_);
}

TEST_F(FileSender, ACompressedBodyGoesOutFromMemory) {
    std::string content;
    while (content.size() < 3 * kPiece)
        content += "<p>the same line of a page, again and again</p>\n";
    ASSERT_EQ(sender_.pack(file("p.html", content), content.size(), "p.html", "html"),
              HTTP_File_Sender::Pack_e::PACKED);
    ASSERT_GT(sender_.heldSize(), 0u);
    EXPECT_LT(sender_.heldSize(), content.size() / 10);
    // The file went into pack, so begin gets a closed one and the size 0; the body comes from the
    // memory pack holds. The order is pack, begin, next.
    sender_.begin(platform::File(), 0, "p.html");
    EXPECT_EQ(sender_.next(nullptr), EVALUATE_WAIT);
    EXPECT_EQ(readNext_, 1);
    const std::string all = sent();
    ASSERT_EQ(all.compare(0, 8, "HEAD\r\n\r\n"), 0);
    // One byte of spare capacity lets a body that is too long by a byte show up as a difference
    // instead of just filling the buffer.
    EXPECT_TRUE(gunzip(all.substr(8), content.size() + 1) == content);
    EXPECT_EQ(sender_.heldSize(), 0u) << "the memory is let go with the transfer";
}

// Random bytes do not get smaller. pack then holds the plain bytes, so the file need not be read
// twice, and remembers the extension so that wantsGzip turns it down next time. The extension is
// made up, which keeps that memory away from other tests.
TEST_F(FileSender, WhatDoesNotShrinkIsSentPlainFromThenOn) {
    const std::string content = vo_test::seeded_bytes(20000, 9);
    const std::string both = "gzip, deflate";
    ASSERT_TRUE(sender_.wantsGzip(content.size(), "senderrandom", &both));
    ASSERT_EQ(sender_.pack(file("r.senderrandom", content), content.size(), "r", "senderrandom"),
              HTTP_File_Sender::Pack_e::PLAIN);
    EXPECT_EQ(sender_.heldSize(), content.size());
    EXPECT_FALSE(sender_.wantsGzip(content.size(), "senderrandom", &both));
    sender_.begin(platform::File(), 0, "r");
    sender_.next(nullptr);
    EXPECT_EQ(sent(), "HEAD\r\n\r\n" + content);
}

// Five bytes are there where 9000 were announced. pack must report failure and hold nothing, since
// no head has gone out yet and the caller can still answer otherwise.
TEST_F(FileSender, AFileShorterThanItsSizeIsNotPacked) {
    EXPECT_EQ(sender_.pack(file("s.html", "short"), 9000, "s.html", "html"),
              HTTP_File_Sender::Pack_e::FAILED);
    EXPECT_EQ(sender_.heldSize(), 0u);
}

TEST_F(FileSender, TheBodyGoesToTheSocketAsOneRange) {
    const std::string content = vo_test::seeded_bytes(5 * kPiece, 1);
    sender_.begin(file("big.bin", content), content.size(), "big.bin");
    EXPECT_EQ(sender_.sendRange(nullptr), EVALUATE_WAIT);
    // With a range the head goes out in a write of its own, not joined to the first bytes of the
    // body.
    ASSERT_EQ(writes_, std::vector<std::string>{"HEAD\r\n\r\n"});
    ASSERT_EQ(ranges_.size(), 1u);
    EXPECT_EQ(ranges_[0].offset, 0u);
    EXPECT_EQ(ranges_[0].length, content.size());
    // The range carries the open file along, as the socket reads from it after sendRange has
    // returned.
    ASSERT_TRUE(ranges_[0].file && ranges_[0].file->is_open());
    EXPECT_EQ(ownWritesInFlight_, 2u) << "the head and the range";

    // The first completion stands for the head. The next request may be awaited only when the
    // range, counted as a second write, is done as well.
    EXPECT_EQ(completed(), EVALUATE_WAIT);
    EXPECT_EQ(readNext_, 0) << "the range has not completed yet";
    EXPECT_EQ(completed(), EVALUATE_WAIT);
    EXPECT_EQ(readNext_, 1);
    EXPECT_FALSE(sender_.active());
}

TEST_F(FileSender, AnAnswerThatEndsTheConnectionLingersAfterItsRange) {
    const std::string content = vo_test::seeded_bytes(1000, 4);
    // Set before the transfer begins, as a head with "Connection: close" would. The end of the
    // range then has to lead to linger and not to readNext.
    closeAfterWrite_ = true;
    sender_.begin(file("c.bin", content), content.size(), "c.bin");
    sender_.sendRange(nullptr);
    completed();
    completed();
    EXPECT_EQ(linger_, 1);
    EXPECT_EQ(readNext_, 0);
}

// The refusal is handled inside sendRange: the head and both pieces, kPiece bytes and 10 bytes, go
// out in the same call, and the caller sees the same EVALUATE_WAIT.
TEST_F(FileSender, ARefusedRangeGoesOutInPieces) {
    refuseRanges_ = true;
    const std::string content = vo_test::seeded_bytes(kPiece + 10, 2);
    sender_.begin(file("r.bin", content), content.size(), "r.bin");
    EXPECT_EQ(sender_.sendRange(nullptr), EVALUATE_WAIT);
    EXPECT_TRUE(ranges_.empty());
    EXPECT_EQ(sent(), "HEAD\r\n\r\n" + content);
    EXPECT_EQ(readNext_, 1);
}

TEST_F(FileSender, AFileCutShortEndsTheConnectionAfterWhatWasRead) {
    // The head announced more than the file holds by now: the bytes read go
    // out, no error page replaces an answer already begun, and the
    // connection ends behind them.
    const std::string content = vo_test::seeded_bytes(kPiece + 100, 3);
    sender_.begin(file("cut.bin", content), content.size() + 5000, "cut.bin");
    sender_.next(nullptr);
    // The sender sets this through the link. With 5000 announced bytes missing, a client would
    // otherwise take the next answer for the rest of this body.
    EXPECT_TRUE(closeAfterWrite_);
    EXPECT_EQ(failurePages_, 0);
    EXPECT_EQ(sent(), "HEAD\r\n\r\n" + content);
    EXPECT_FALSE(sender_.active());
}

} // namespace
