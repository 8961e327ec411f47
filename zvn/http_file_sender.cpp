#include "zvn/http_file_sender.h"

#include <zlib.h>

#include "platform/errors.h"
#include "zvn/HttpParms.h"
#include "zvn/trace_log.h"
#include "zvn/zvn_defs.h"

// A block of memory kept between answers: it grows to the largest size asked
// for (without zero-filling) and is let go of when that is above what a
// connection keeps.
struct HTTP_File_Sender::Block_s {
    std::unique_ptr<char[]> bytes;
    uint64_t capacity = 0;
    char* take(uint64_t size) {
        if (size > capacity) {
            bytes.reset();
            capacity = 0;
            bytes.reset(new char[size]);
            capacity = size;
        }
        return bytes.get();
    }
    void trim() {
        if (capacity > kKeptPackBlock) {
            bytes.reset();
            capacity = 0;
        }
    }
};

// The compression of the connection's answers: one deflate stream, made on
// the first compressed answer and reset for each next one, and the blocks of
// the file and of its compressed form. Allocated anew for every answer, they
// came fresh from the system (zero-filled pages) most of the time: the C
// library gives blocks of that size back as soon as they are freed.
struct HTTP_File_Sender::Packer_s {
    z_stream zs{};
    bool ready = false; // zs initialised, for the level and format below
    Block_s input;
    Block_s packed;
    ~Packer_s() { drop(); }
    void drop() {
        if (ready)
            deflateEnd(&zs);
        ready = false;
    }
};

HTTP_File_Sender::HTTP_File_Sender(Link_s link) : link_(std::move(link)) {}

HTTP_File_Sender::~HTTP_File_Sender() = default;

bool HTTP_File_Sender::wantsGzip(uint64_t size, const std::string& extension,
                                 const std::string* encodings) const {
    // A HEAD takes the same decision as the GET of the same file.
    return !zvn_trace_data_flag.load(std::memory_order_relaxed) && size >= kGzipMinSize &&
           size <= gzipMaxSize && encodings != nullptr &&
           encodings->find("gzip") != std::string::npos &&
           encodings->find("deflate") != std::string::npos &&
           !zvn_dont_zip_files.contains(extension.c_str());
}

HTTP_File_Sender::Pack_e HTTP_File_Sender::pack(platform::File file, uint64_t size,
                                                const std::string& name,
                                                const std::string& extension) {
    // The file is closed on every exit, a failed allocation included.
    if (!packer_)
        packer_ = std::make_unique<Packer_s>();
    Packer_s& p = *packer_;
    z_stream& zs = p.zs;
    int rc =
        p.ready ? deflateReset(&zs) : deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        zvn_report(true, ZVN_HERE, 2, rc, nullptr, 0, "deflateInit error: %d, message: %s", rc,
                   zs.msg ? zs.msg : "");
        p.drop();
        return Pack_e::FAILED;
    }
    p.ready = true;

    char* input = p.input.take(size);
    uint32_t readError = 0;
    size_t got = file.read(input, size, &readError);
    file.close();
    if (got != size) {
        zvn_report(true, ZVN_HERE, 2, 500, nullptr, 0, "read error: %u, file name: %s", readError,
                   name.c_str());
        return Pack_e::FAILED;
    }

    char* packed = p.packed.take(size);
    zs.next_in = reinterpret_cast<Bytef*>(input);
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = reinterpret_cast<Bytef*>(packed);
    zs.avail_out = static_cast<uInt>(size);
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_END) {
        transfer_.memory = packed;
        transfer_.memorySize = size - zs.avail_out;
        return Pack_e::PACKED;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
        // The compressed form would not be smaller: this kind of file is sent
        // plain from now on.
        zvn_dont_zip_files.add(extension.c_str());
        transfer_.memory = input;
        transfer_.memorySize = size;
        return Pack_e::PLAIN;
    }
    zvn_report(true, ZVN_HERE, 2, rc, nullptr, 0, "deflate error: %d, message: %s", rc,
               zs.msg ? zs.msg : "");
    // A stream in error is not reset: the next answer makes a new one.
    p.drop();
    return Pack_e::FAILED;
}

void HTTP_File_Sender::dropHeld() {
    transfer_.memory = nullptr;
    transfer_.memorySize = 0;
    if (packer_) {
        packer_->input.trim();
        packer_->packed.trim();
    }
}

Context_Evaluate_e HTTP_File_Sender::sendRange(Message_s* message) {
    // The head goes out as bytes, then the body as one range that the socket
    // sends straight from the file while the peer takes it. Nothing is queued
    // behind the range until it has completed: should the file shrink, the
    // range fails and the connection ends with nothing after the short body.
    std::unique_ptr<ZVN_HTTP_MESSAGE>& output = link_.output;
    Context_Evaluate_e result = link_.write(message, output->data, output->length);
    output->length = 0;
    if (result != EVALUATE_WAIT) {
        end();
        return result;
    }
    transfer_.headSent = true;
    ++transfer_.inFlight;
    auto file = std::make_shared<platform::File>(std::move(transfer_.file));
    Message_File_Range_s range;
    range.file = file;
    range.length = transfer_.remaining;
    if (link_.postRange(std::move(range)) != 0) {
        // Refused, nothing started (the message has let go of the file): the
        // body goes out in pieces behind the head.
        if (file.use_count() != 1) {
            end();
            return link_.fail(message, platform::kErrInvalidParameter);
        }
        transfer_.file = std::move(*file);
        return next(message);
    }
    ++link_.ownWritesInFlight;
    ++transfer_.inFlight;
    transfer_.byRange = true;
    transfer_.remaining = 0;
    return EVALUATE_WAIT;
}

void HTTP_File_Sender::begin(platform::File file, uint64_t size, const std::string& name) {
    transfer_.active = true;
    transfer_.file = std::move(file);
    transfer_.remaining = size;
    transfer_.memoryOffset = 0;
    transfer_.name = name;
    transfer_.headSent = false;
    transfer_.inFlight = 0;
    transfer_.byRange = false;
}

Context_Evaluate_e HTTP_File_Sender::next(Message_s* message) {
    // Called when the transfer starts (output holds the head) and on each
    // completion of one of its pieces. Pieces are written while fewer than
    // kFilePiecesInFlight are on their way; the socket sends them in order.
    std::unique_ptr<ZVN_HTTP_MESSAGE>& output = link_.output;
    if (transfer_.byRange) {
        // The head and the file's range: the answer is over once both have
        // completed (a failed one ends the connection before this).
        if (transfer_.inFlight > 0)
            return EVALUATE_WAIT;
        end();
        if (link_.closeAfterWrite)
            return link_.ownWritesInFlight > 0 ? EVALUATE_WAIT : link_.linger(message);
        return link_.readNext(message);
    }
    while (transfer_.active && transfer_.inFlight < kFilePiecesInFlight) {
        bool done;
        if (!transfer_.file.is_open()) {
            uint64_t left = transfer_.memorySize - transfer_.memoryOffset;
            uint64_t n = left < kFilePiece ? left : kFilePiece;
            output->append(transfer_.memory + transfer_.memoryOffset, n);
            transfer_.memoryOffset += n;
            done = transfer_.memoryOffset == transfer_.memorySize;
        } else {
            uint64_t want = transfer_.remaining < kFilePiece ? transfer_.remaining : kFilePiece;
            output->reserve(want);
            uint32_t readError = 0;
            size_t got = transfer_.file.read(output->data + output->length, want, &readError);
            output->length += got;
            transfer_.remaining -= got;
            done = transfer_.remaining == 0;
            if (got < want) {
                // The file ended early or could not be read. Its length has been
                // announced: what was read goes out and then the connection ends.
                zvn_report(true, ZVN_HERE, 2, 500, nullptr, 0, "read error: %u, file name: %s",
                           readError, transfer_.name.c_str());
                if (!transfer_.headSent && readError != 0) {
                    end();
                    return link_.failurePage(message);
                }
                link_.closeAfterWrite = true;
                done = true;
            }
        }
        if (done)
            end();
        transfer_.headSent = true;

        if (output->length == 0) {
            if (!link_.closeAfterWrite)
                return link_.readNext(message);
            // Pieces still on their way: the connection ends after the last one.
            return link_.ownWritesInFlight > 0 ? EVALUATE_WAIT : EVALUATE_CLOSE;
        }
        Context_Evaluate_e result = link_.write(message, output->data, output->length);
        output->length = 0;
        if (result != EVALUATE_WAIT) {
            end();
            return result;
        }
        ++transfer_.inFlight;
        if (done) {
            // The piece buffer is not kept for the connection's next answers.
            output->shrink(kBufferSize);
            // The next request may be answered at once: the socket keeps
            // writes in order.
            return link_.readNext(message);
        }
    }
    return EVALUATE_WAIT;
}

void HTTP_File_Sender::end() {
    transfer_.file.close();
    transfer_.active = false;
    transfer_.byRange = false;
    transfer_.remaining = 0;
    dropHeld();
    transfer_.memoryOffset = 0;
}
