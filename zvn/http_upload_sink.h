// The upload sink of the HTTP layer: the file of a sliced upload under a
// site's "upload/" folder. The first slice's fields are checked and the file
// created (owner-only, never through a link or outside the root); each slice
// is written to it, and every step is answered with the progress text (or the
// refusal) that goes back to the browser.
//
// The sink keeps the layer's upload fields (the open file, its name as the
// client gave it, the announced size and slices, and the counts received) up
// to date through the references it is given; it knows nothing of requests
// or connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/files.h"

// A site's upload folder ("<root>/upload"), held open between requests, for
// telling whether a file served lies in it. The folder is opened once and
// kept while the path still names it (same device and file number: the
// number of a folder held open cannot go to another one); its place is asked
// of the open folder each time, so that renamed folders above it are seen.
// One status call and one place look-up per file, where resolving the path
// again would open, look up and close each time.
class HTTP_Upload_Folder {
public:
    HTTP_Upload_Folder() = default;
    HTTP_Upload_Folder(const HTTP_Upload_Folder&) = delete;
    HTTP_Upload_Folder& operator=(const HTTP_Upload_Folder&) = delete;

    // Whether the open file lies, links resolved, in the folder that
    // "<rootPath>/upload" names now, or below it.
    bool holds(const platform::File& file, const std::string& rootPath);
    // The same answer for the file opened by path. A file reached without
    // crossing a link lies where path names it: in the folder exactly when
    // path goes through "<rootPath>/upload" to a name below it, or when that
    // name is a link (to a folder that may hold the file: asked as above).
    // No place look-up then, and at most one status call.
    bool holds(const platform::File& file, const std::string& rootPath, const std::string& path);
    // Opens path (under rootPath) for reading with its status, as
    // File::open_read does with the walk without links first, and answers as
    // it does. Where the answer by path would then ask for the status of
    // "<rootPath>/upload" (a file outside that folder by its path), the walk
    // that finds the file passes through that folder when it can, which shows
    // that it is no link at that instant: holds then makes no call at all.
    uint32_t open(platform::File* file, platform::FileStatus* status, const std::string& rootPath,
                  const std::string& path);

    // What uploads may store in the folder: one file, and all files together
    // (those of uploads in progress counted with their whole announced size).
    // A folder that holds more than kMaxEntries entries takes no new file.
    static constexpr uint64_t kDefaultMaxFileSize = 64ull * 1024 * 1024;
    static constexpr uint64_t kDefaultMaxFolderSize = 256ull * 1024 * 1024;
    static constexpr size_t kMaxEntries = 10000;
    std::atomic<uint64_t> maxFileSize{kDefaultMaxFileSize};
    std::atomic<uint64_t> maxFolderSize{kDefaultMaxFolderSize};

    // Room for an upload of size bytes in "<rootPath>/upload", where a file of
    // replaced bytes is about to be emptied: true and the room held for it
    // until released, or false when the folder would hold more than
    // maxFolderSize (or too many entries).
    bool reserve(const std::string& rootPath, uint64_t size, uint64_t replaced);
    // Gives back room held by reserve (bytes written since are in the folder).
    void release(uint64_t size);

    // A kind of walk that fails time after time is left out, but for one try
    // in every so many, until one goes well again.
    struct Streak_s {
        std::atomic<uint32_t> failedInARow{0};
        std::atomic<uint32_t> leftOut{0};
        // Whether the next file is looked for with this walk.
        bool tryNow();
        // How the walk went for a file found.
        void went(bool well);
    };

private:
    struct Held_s {
        std::string rootPath;
        platform::File folder;
        uint64_t device = 0;
        uint64_t inode = 0;
    };
    std::mutex mutex_;
    std::shared_ptr<const Held_s> held_;
    // Room held for the uploads in progress (reserve serialises on it).
    std::mutex roomMutex_;
    uint64_t reserved_ = 0;
    // The walk without links (it fails when files are found through links).
    Streak_s withoutLinks_;
    // The walk through the folder (it fails when the folder is missing, a
    // link, or not to be searched).
    Streak_s through_;
};

class HTTP_Upload_Sink {
public:
    // The upload fields of the layer.
    struct Upload_Fields_s {
        platform::File& file;
        std::string& name;
        int64_t& size;
        int64_t& slices;
        int64_t& sliceCount;
        int64_t& bytes;
    };

    explicit HTTP_Upload_Sink(Upload_Fields_s fields) : u_(fields) {}

    HTTP_Upload_Sink(const HTTP_Upload_Sink&) = delete;
    HTTP_Upload_Sink& operator=(const HTTP_Upload_Sink&) = delete;
    ~HTTP_Upload_Sink() { close(); }

    // An upload is in progress (its file is open).
    bool open() const { return u_.file.is_open(); }
    // The first slice's fields checked, room for the announced size found in
    // folder (the site's upload folder, with its bounds) and the file target
    // (under rootPath) created: "" then, else the answer that refuses the
    // upload. size and slices are the first values of "file-size" and
    // "slices", or null.
    std::string start(HTTP_Upload_Folder& folder, const std::string& rootPath,
                      const std::string& name, const std::string& target, const std::string* size,
                      const std::string* slices);
    // Writes a slice to the file; the answer. A slice that would take the
    // file past its announced size is refused and ends the upload: its file
    // is removed.
    std::string store(const char* data, uint64_t length);
    // Ends the upload in progress, if any (its file stays as written).
    void close();
    // The HTTP status of the last answer: 413 when it refused a file too
    // large for its announced size or the folder's bounds, else 0 (the
    // layer's usual status of upload answers).
    int answerStatus() const { return answerStatus_; }

    // A whole decimal number (digits only) that fits 63 bits.
    static bool parseDecimal(const std::string& text, int64_t* value);
    // The file name as the answers echo it inside a single-quoted string.
    static std::string quotedName(const std::string& name);
    // Creates (or empties) the upload's file for writing, at target under the
    // site's root (not open when refused).
    static platform::File createUploadFile(const std::string& rootPath, const std::string& target);

private:
    // Gives back the room still held and forgets the folder.
    void releaseRoom();
    // Refuses what does not fit: closes the file, removes it and answers text with 413.
    std::string refuseTooLarge(std::string text);

    Upload_Fields_s u_;
    HTTP_Upload_Folder* folder_ = nullptr;
    // Room held in folder_ for the bytes still to come.
    uint64_t held_ = 0;
    // Where the file lies, for its removal.
    std::string target_;
    int answerStatus_ = 0;
};
