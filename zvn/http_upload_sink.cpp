#include "zvn/http_upload_sink.h"

#include <cinttypes>
#include <string_view>

#include "zvn/zvn_helpers.h"

#include <algorithm>
#include <vector>

namespace {
const std::string& folderPath(const std::string& rootPath);
} // namespace

bool HTTP_Upload_Sink::parseDecimal(const std::string& text, int64_t* value) {
    if (text.empty() || text.size() > 18)
        return false;
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    *value = n;
    return true;
}

std::string HTTP_Upload_Sink::quotedName(const std::string& name) {
    // A quote or a backslash cannot end the string, and nothing in it can be
    // read as markup (the answer has no content type of its own) or breaks a
    // line. Other bytes, UTF-8 included, stay as they are.
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '\'' || c == '"' || c == '\\' || c == '<' || c == '>' ||
            c == '&') {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

platform::File HTTP_Upload_Sink::createUploadFile(const std::string& rootPath,
                                                  const std::string& target) {
    // Not open when the folder it lies in resolves outside the root, when the
    // file is a symbolic link or anything but a regular file with one name (a
    // FIFO must not hold the thread, a link must not lead elsewhere), or when
    // it cannot be created.
    platform::File file;
    size_t cut = target.rfind('/');
    if (cut == std::string::npos || cut + 1 >= target.size())
        return file;
    std::string root = platform::real_path(rootPath);
    if (root.empty())
        return file;
    if (root.back() != '/')
        root += '/';

    // The folder is opened first and its own path checked, so that no link
    // swapped in between the check and the creation can lead elsewhere.
    platform::File folder;
    if (folder.open_folder(target.substr(0, cut + 1)) != 0)
        return file;
    const std::string where = folder.real_path() + '/';
    if (where.compare(0, root.size(), root) != 0)
        return file;
    // What a browser uploads is the service user's alone.
    if (file.create_in(folder, target.substr(cut + 1), 0600) != 0)
        return file;
    platform::FileStatus status;
    if (file.status(&status) != 0 || !status.regular || status.links != 1 || file.truncate(0) != 0)
        file.close();
    return file;
}

void HTTP_Upload_Sink::close() {
    u_.file.close();
    releaseRoom();
}

void HTTP_Upload_Sink::releaseRoom() {
    if (folder_ != nullptr)
        folder_->release(held_);
    folder_ = nullptr;
    held_ = 0;
}

std::string HTTP_Upload_Sink::refuseTooLarge(std::string text) {
    // Nothing of a file refused stays behind: its bytes are let go through
    // the open file first, whatever its name leads to by now.
    if (u_.file.is_open()) {
        u_.file.truncate(0);
        close();
        platform::remove_file(target_);
    }
    answerStatus_ = 413;
    return text;
}

std::string HTTP_Upload_Sink::start(HTTP_Upload_Folder& folder, const std::string& rootPath,
                                    const std::string& name, const std::string& target,
                                    const std::string* size, const std::string* slices) {
    answerStatus_ = 0;
    const std::string shown = quotedName(name);
    int64_t sizeValue = 0;
    int64_t slicesValue = 0;
    if (size == nullptr)
        return zvn_format_text("{status:1, message:'error the parameter file size is missing, "
                               "file %s'}",
                               shown.c_str());
    if (!parseDecimal(*size, &sizeValue))
        return zvn_format_text("{status:1, message:'error the parameter file size is not a "
                               "decimal number, file %s'}",
                               shown.c_str());
    if (slices == nullptr)
        return zvn_format_text("{status:1, message:'error the parameter slices is missing, file "
                               "%s'}",
                               shown.c_str());
    if (!parseDecimal(*slices, &slicesValue))
        return zvn_format_text("{status:1, message:'error the parameter slices is not a decimal "
                               "number, file %s'}",
                               shown.c_str());
    if (slicesValue < 1)
        return zvn_format_text("{status:1, message:'error the file must have at least one "
                               "slice, file %s'}",
                               shown.c_str());
    const uint64_t announced = static_cast<uint64_t>(sizeValue);
    const uint64_t maxFile = folder.maxFileSize.load(std::memory_order_relaxed);
    if (announced > maxFile)
        return refuseTooLarge(zvn_format_text("{status:1, message:'error the file size %" PRIu64
                                              " is over the limit of %" PRIu64 " bytes, file %s'}",
                                              announced, maxFile, shown.c_str()));
    // The file about to be emptied gives its bytes back to the folder.
    platform::FileStatus old;
    const uint64_t replaced =
        platform::path_status(target, &old) == 0 && old.regular ? old.size : 0;
    if (!folder.reserve(rootPath, announced, replaced))
        return refuseTooLarge(
            zvn_format_text("{status:1, message:'error the upload folder is full (limit %" PRIu64
                            " bytes), file %s'}",
                            folder.maxFolderSize.load(std::memory_order_relaxed), shown.c_str()));
    folder_ = &folder;
    held_ = announced;
    target_ = target;
    u_.size = sizeValue;
    u_.slices = slicesValue;
    u_.sliceCount = 0;
    u_.bytes = 0;
    u_.file = createUploadFile(rootPath, target);
    if (!u_.file.is_open()) {
        releaseRoom();
        return zvn_format_text("{status:1, message:'error opening file %s'}", shown.c_str());
    }
    return std::string();
}

std::string HTTP_Upload_Sink::store(const char* data, uint64_t length) {
    answerStatus_ = 0;
    const std::string shown = quotedName(u_.name);
    const char* fileName = shown.c_str();
    const uint64_t before = static_cast<uint64_t>(u_.bytes);
    const uint64_t announced = static_cast<uint64_t>(u_.size);
    if (before > announced || length > announced - before)
        return refuseTooLarge(zvn_format_text(
            "{status:1, message:'error the slices exceed the file size, file %s, bytes "
            "received: %" PRIu64 ", file size: %" PRIu64 "'}",
            fileName, before + length, announced));
    ++u_.sliceCount;
    u_.bytes += static_cast<int64_t>(length);
    uint32_t error = 0;
    size_t written = length > 0 ? u_.file.write(data, length, &error) : 0;
    // What is written is in the folder now, no longer room held for it.
    const uint64_t landed = std::min<uint64_t>(written, held_);
    if (folder_ != nullptr)
        folder_->release(landed);
    held_ -= landed;
    if (written != length || error != 0)
        return zvn_format_text("{status:1, message:'error writing on file %s, bytes received: "
                               "%" PRIu64 ", bytes written: %" PRIu64 "'}",
                               fileName, length, static_cast<uint64_t>(written));
    uint64_t percentage =
        u_.slices < 1 ? 0 : static_cast<uint64_t>(u_.sliceCount * 100 / u_.slices);
    int code = 0;
    if (!(u_.sliceCount < u_.slices || u_.bytes < u_.size)) {
        close();
        code = 9;
    }
    return zvn_format_text("{status:%d, filename:'%s', slice:%" PRIu64 ", slices:%" PRIu64
                           ", percentage:%" PRIu64 ", bytes:%" PRIu64 ", filesize:%" PRIu64 "}",
                           code, fileName, static_cast<uint64_t>(u_.sliceCount),
                           static_cast<uint64_t>(u_.slices), percentage,
                           static_cast<uint64_t>(u_.bytes), static_cast<uint64_t>(u_.size));
}

namespace {

// The bytes of the regular files in folder and below it (links are not
// followed), counting its entries into *entries; false once they pass most.
bool folderBytes(const std::string& folder, int depth, size_t most, size_t* entries,
                 uint64_t* bytes) {
    std::vector<platform::FolderEntry> list;
    if (!platform::list_folder(folder, &list))
        return true; // a folder that cannot be read holds nothing an upload made
    for (const platform::FolderEntry& e : list) {
        if (++*entries > most)
            return false;
        *bytes += e.size;
        if (e.directory && depth > 0 &&
            !folderBytes(folder + "/" + e.name, depth - 1, most, entries, bytes))
            return false;
    }
    return true;
}

// Folders below the upload folder that are counted.
constexpr int kCountedDepth = 16;

} // namespace

bool HTTP_Upload_Folder::reserve(const std::string& rootPath, uint64_t size, uint64_t replaced) {
    std::lock_guard<std::mutex> lock(roomMutex_);
    const std::string& path = folderPath(rootPath);
    size_t entries = 0;
    uint64_t used = 0;
    if (!folderBytes(path, kCountedDepth, kMaxEntries, &entries, &used))
        return false;
    used -= std::min(used, replaced);
    const uint64_t most = maxFolderSize.load(std::memory_order_relaxed);
    if (used > most || reserved_ > most - used || size > most - used - reserved_)
        return false;
    reserved_ += size;
    return true;
}

void HTTP_Upload_Folder::release(uint64_t size) {
    std::lock_guard<std::mutex> lock(roomMutex_);
    reserved_ -= std::min(reserved_, size);
}

namespace {

// The upload folder of the site at rootPath, by its path (the last one of the
// thread kept: it is asked for every file served).
const std::string& folderPath(const std::string& rootPath) {
    thread_local std::string root;
    thread_local std::string folder;
    if (folder.empty() || root != rootPath) {
        root = rootPath;
        folder = rootPath + (!rootPath.empty() && rootPath.back() == '/' ? "upload" : "/upload");
    }
    return folder;
}

} // namespace

bool HTTP_Upload_Folder::holds(const platform::File& file, const std::string& rootPath) {
    const std::string& path = folderPath(rootPath);
    platform::FileStatus now;
    if (platform::path_status(path, &now) != 0 || !now.directory)
        return false;
    std::shared_ptr<const Held_s> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held = held_;
    }
    if (held == nullptr || held->rootPath != rootPath || held->device != now.device ||
        held->inode != now.inode) {
        // First use, another root, or the path names another folder now.
        auto fresh = std::make_shared<Held_s>();
        fresh->rootPath = rootPath;
        platform::FileStatus st;
        if (fresh->folder.open_folder(path) != 0 || fresh->folder.status(&st) != 0)
            return false;
        fresh->device = st.device;
        fresh->inode = st.inode;
        held = fresh;
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = std::move(fresh);
    }
    std::string folder = held->folder.real_path();
    if (folder.empty())
        return false;
    folder += '/';
    return file.real_path().compare(0, folder.size(), folder) == 0;
}

namespace {

// The same letters, whatever their case.
bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20))
            return false;
    return true;
}

// Whether path goes through rootPath as a whole folder, to "upload" and a
// name below it ("." and empty components skipped). *plain is false when the
// path cannot be read so: it does not go through rootPath as a folder, it
// climbs with "..", or its first name is "upload" in other letter cases.
bool namesUploadedFile(const std::string& path, const std::string& rootPath, bool* plain) {
    *plain = !rootPath.empty() && path.compare(0, rootPath.size(), rootPath) == 0 &&
             (rootPath.back() == '/' ||
              (path.size() > rootPath.size() && path[rootPath.size()] == '/')) &&
             path.find("..") == std::string::npos;
    if (!*plain)
        return false;
    std::string_view rest(path);
    rest.remove_prefix(rootPath.size());
    int seen = 0; // components: "upload" first, then one more
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (seen == 0 && part != "upload") {
            // On a folder that takes names without their case, "UPLOAD" may
            // be the folder: that is asked as by a path with links.
            *plain = !sameLetters(part, "upload");
            return false;
        }
        if (++seen == 2)
            return true;
    }
    return false;
}

} // namespace

bool HTTP_Upload_Folder::holds(const platform::File& file, const std::string& rootPath,
                               const std::string& path) {
    bool plain = false;
    const bool named = namesUploadedFile(path, rootPath, &plain);
    if (!file.opened_without_links() || !plain)
        return holds(file, rootPath);
    // Every component of path, the root's own included, is a folder and no
    // link: the root and its "upload" lie where their names say, and so does
    // the file.
    if (named)
        return true;
    // The file lies elsewhere under the root. Only when "upload" is a link
    // can the folder it names hold the file; a name that is no link, or is
    // missing, names no folder that does (a failure here is a failure of the
    // status call that the look-up by path would make as well). The walk
    // that found the file may have shown already that it was a folder there.
    const std::string& folder = folderPath(rootPath);
    if (file.passed_folder() == folder)
        return false;
    bool link = false;
    if (platform::link_status(folder, &link) != 0 || !link)
        return false;
    return holds(file, rootPath);
}

uint32_t HTTP_Upload_Folder::open(platform::File* file, platform::FileStatus* status,
                                  const std::string& rootPath, const std::string& path) {
    const bool withoutLinks = withoutLinks_.tryNow();
    bool plain = false;
    uint32_t error;
    if (withoutLinks && !namesUploadedFile(path, rootPath, &plain) && plain && through_.tryNow()) {
        error = file->open_read_through(path, folderPath(rootPath), status);
        // A file that is missing is missing either way: that says nothing of
        // the folder.
        if (error == 0)
            through_.went(!file->passed_folder().empty());
    } else {
        error = file->open_read(path, status, withoutLinks);
    }
    if (error == 0 && withoutLinks)
        withoutLinks_.went(file->opened_without_links());
    return error;
}

namespace {

// Walks of a kind that failed in a row before that kind is left out, and the
// walks left out for each one tried.
constexpr uint32_t kFailedBeforeLeavingOut = 8;
constexpr uint32_t kLeftOutPerTry = 64;

} // namespace

bool HTTP_Upload_Folder::Streak_s::tryNow() {
    if (failedInARow.load(std::memory_order_relaxed) < kFailedBeforeLeavingOut)
        return true;
    return leftOut.fetch_add(1, std::memory_order_relaxed) % kLeftOutPerTry == kLeftOutPerTry - 1;
}

void HTTP_Upload_Folder::Streak_s::went(bool well) {
    if (!well)
        failedInARow.fetch_add(1, std::memory_order_relaxed);
    else if (failedInARow.load(std::memory_order_relaxed) != 0)
        failedInARow.store(0, std::memory_order_relaxed);
}
