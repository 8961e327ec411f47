// The file sender of the HTTP layer: the body of a static file's answer. It
// decides whether a file goes out compressed (and compresses it in memory),
// and sends the body behind the head that the layer wrote: as one range of
// the file that the socket sends by itself, or in pieces read from the file
// (or from the compressed bytes), a few of them written ahead of their
// completions so that the socket always has the next bytes.
//
// The sender reaches the layer only through the link it is given: the
// layer's output buffer and write, what the layer does once the answer is
// over, and the connection state that both share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "zvn/LpBuffer.h"
#include "zvn/super_context.h"
#include "zvn/message.h"

class HTTP_File_Sender {
public:
    static constexpr uint64_t kBufferSize = 20480;
    // Files up to this size are compressed whole in memory; larger ones go plain.
    static constexpr uint64_t kDefaultGzipMaxSize = 8ull * 1024 * 1024;
    // Files below this size are never compressed.
    static constexpr uint64_t kGzipMinSize = 8192;
    // A file goes out in pieces of this size, with up to kFilePiecesInFlight of
    // them written ahead of their completions, so that the socket always has
    // the next bytes while the ones before it are being sent.
    static constexpr uint64_t kFilePiece = 256 * 1024;
    static constexpr uint32_t kFilePiecesInFlight = 3;
    // A block of the compression (the file, or its compressed form) up to this
    // size stays with the connection for its next answers.
    static constexpr uint64_t kKeptPackBlock = 1024 * 1024;

    // What the sender needs of the layer that answers with the file.
    struct Link_s {
        // The layer's output buffer: it holds the answer's head when a
        // transfer starts, then each piece on its way to the write.
        std::unique_ptr<ZVN_HTTP_MESSAGE>& output;
        // The layer's own write (through the layers below it).
        std::function<Context_Evaluate_e(Message_s*, const void*, uint64_t)> write;
        // The answer is over: the next request is awaited.
        std::function<Context_Evaluate_e(Message_s*)> readNext;
        // The answer is over and the connection ends after it.
        std::function<Context_Evaluate_e(Message_s*)> linger;
        // The page of an internal error, for a file that cannot be read
        // before anything of its answer went out.
        std::function<Context_Evaluate_e(Message_s*)> failurePage;
        // The message fails with the error.
        std::function<Context_Evaluate_e(Message_s*, int32_t)> fail;
        // Posts a range of the file as one write below the layer: 0, or the
        // socket refused it (nothing started).
        std::function<int(Message_File_Range_s)> postRange;
        // The connection ends once the answer being written has gone out.
        bool& closeAfterWrite;
        // Writes the layer posted itself whose completion has not arrived.
        uint64_t& ownWritesInFlight;
    };

    // How a file was made ready to go out compressed.
    enum class Pack_e { PACKED, PLAIN, FAILED };

    explicit HTTP_File_Sender(Link_s link);
    ~HTTP_File_Sender();
    HTTP_File_Sender(const HTTP_File_Sender&) = delete;
    HTTP_File_Sender& operator=(const HTTP_File_Sender&) = delete;

    // Largest file compressed in memory (the rest goes plain).
    uint64_t gzipMaxSize = kDefaultGzipMaxSize;

    // Whether a file goes out compressed: its size, its extension, and the
    // client's "Accept-Encoding" (null when it sent none).
    bool wantsGzip(uint64_t size, const std::string& extension, const std::string* encodings) const;
    // Reads the file whole and compresses it into the sender's memory (the
    // compression and its blocks are kept for the connection's next answers).
    // PACKED: the compressed bytes are held; PLAIN: they would not be smaller,
    // the file's own bytes are held and its extension is never compressed
    // again; FAILED: nothing is held (logged). The file is closed.
    Pack_e pack(platform::File file, uint64_t size, const std::string& name,
                const std::string& extension);
    // The bytes held in memory for the answer, and letting go of them.
    uint64_t heldSize() const { return transfer_.memorySize; }
    void dropHeld();

    // A transfer of the open file's size bytes (or, without a file, of the
    // bytes held) behind the head in the output buffer.
    void begin(platform::File file, uint64_t size, const std::string& name);
    // Writes the head, then posts the whole body as one range of the open
    // file; falls back on pieces when the socket refuses the file.
    Context_Evaluate_e sendRange(Message_s* message);
    // One step of the transfer: the next pieces, or the end of the answer.
    // Called when it starts and on each completion of one of its writes.
    Context_Evaluate_e next(Message_s* message);
    // A write of the transfer has completed.
    void pieceWritten() {
        if (transfer_.inFlight > 0)
            --transfer_.inFlight;
    }
    // The transfer is given up (or over): the file closed, the memory freed.
    void end();
    bool active() const { return transfer_.active; }

private:
    // A file (or a compressed body held in memory) being sent piece by piece;
    // a completion makes room for the next piece.
    struct Transfer_s {
        bool active = false;
        platform::File file;
        uint64_t remaining = 0; // file bytes still to read
        // The body held in memory (in a block of the packer), while it goes out.
        const char* memory = nullptr;
        uint64_t memorySize = 0;
        uint64_t memoryOffset = 0;
        std::string name;
        bool headSent = false;
        // Pieces of this transfer written and not yet completed.
        uint32_t inFlight = 0;
        // The body went out as one range of the file (sendRange): the answer
        // ends when the head and the range have completed.
        bool byRange = false;
    };
    struct Block_s;
    struct Packer_s;
    Link_s link_;
    Transfer_s transfer_;
    std::unique_ptr<Packer_s> packer_;
};
