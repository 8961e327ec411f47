// Operating-system, process, synchronisation and host helpers.
#include "zvn/zvn_helpers.h"

#include "platform/eventlog.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/socket_ops.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "zvn/zvn_log.h"

#include <openssl/rand.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

struct zvn_kernel_object {
    virtual ~zvn_kernel_object() = default;
};

const zvn_handle_t ZVN_INVALID_HANDLE = reinterpret_cast<zvn_handle_t>(~uintptr_t(0));

namespace {

struct SemaphoreObject : zvn_kernel_object {
    platform::Semaphore semaphore{0, 0x7FFFFFFF};
};

struct ProcessObject : zvn_kernel_object {
    std::mutex lock; // Process is used by one thread at a time
    platform::Process process;
};

// Live handles. A helper works on an object only through this table, so a
// null, made-up or closed handle is refused instead of being followed, and an
// object stays alive while a helper uses it even when another thread closes
// its handle meanwhile.
std::mutex& handlesLock() {
    static std::mutex m;
    return m;
}

std::map<zvn_handle_t, std::shared_ptr<zvn_kernel_object>>& handles() {
    static auto* table = new std::map<zvn_handle_t, std::shared_ptr<zvn_kernel_object>>;
    return *table;
}

zvn_handle_t addHandle(std::shared_ptr<zvn_kernel_object> object) {
    zvn_handle_t h = object.get();
    std::lock_guard<std::mutex> g(handlesLock());
    handles()[h] = std::move(object);
    return h;
}

std::shared_ptr<zvn_kernel_object> findHandle(zvn_handle_t h) {
    if (!h || h == ZVN_INVALID_HANDLE)
        return nullptr;
    std::lock_guard<std::mutex> g(handlesLock());
    auto it = handles().find(h);
    return it == handles().end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- thread index

constexpr unsigned kThreadSlots = 64;
constexpr unsigned short kNoThreadIndex = 99;

std::mutex& slotsLock() {
    static std::mutex m;
    return m;
}

bool* slotsTaken() {
    static bool taken[kThreadSlots] = {};
    return taken;
}

// The calling thread's slot; given back when the thread ends.
struct ThreadSlot {
    int index = -1;
    ~ThreadSlot() {
        if (index >= 0) {
            std::lock_guard<std::mutex> g(slotsLock());
            slotsTaken()[index] = false;
        }
    }
};

thread_local ThreadSlot tSlot;

// ---------------------------------------------------------------- command lines

// Words of a command line: blanks separate them, double quotes group blanks
// into a word and are dropped, \" stands for a quote.
std::vector<std::string> splitCommandLine(const char* line) {
    std::vector<std::string> words;
    const char* p = line;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p == '\0')
            break;
        std::string word;
        bool quoted = false;
        for (; *p != '\0'; ++p) {
            if (*p == '\\' && p[1] == '"') {
                word += '"';
                ++p;
            } else if (*p == '"') {
                quoted = !quoted;
            } else if (!quoted && (*p == ' ' || *p == '\t')) {
                break;
            } else {
                word += *p;
            }
        }
        words.push_back(word);
    }
    return words;
}

// The exit code of an ended program; one ended by a signal gives 128 + signal.
DWORD exitCodeOf(const platform::Process& p) {
    if (p.term_signal() != 0)
        return DWORD(128 + p.term_signal());
    return static_cast<DWORD>(p.exit_code());
}

} // namespace

// ---------------------------------------------------------------- system and process information

DWORD zvn_last_error() {
    return platform::last_system_error();
}

DWORD zvn_process_handle_count() {
    return platform::open_descriptor_count();
}

size_t zvn_working_set_mb() {
    return static_cast<size_t>(platform::resident_set_bytes() / 1000000u);
}

unsigned short zvn_thread_index() {
    ThreadSlot& slot = tSlot;
    if (slot.index >= 0)
        return static_cast<unsigned short>(slot.index);
    std::lock_guard<std::mutex> g(slotsLock());
    bool* taken = slotsTaken();
    for (unsigned i = 0; i < kThreadSlots; ++i) {
        if (!taken[i]) {
            taken[i] = true;
            slot.index = static_cast<int>(i);
            return static_cast<unsigned short>(i);
        }
    }
    // Every slot is held by a live thread; a later call may find one free.
    return kNoThreadIndex;
}

int zvn_report_event(DWORD eventId, const char* sourceName, const char* fmt, ...) {
    char text[256] = {};
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
    }
    char failure[64];
    const char* caption;
    if (!sourceName || sourceName[0] == '\0') {
        // There is no source to report under.
        std::snprintf(failure, sizeof failure, "erro %d em RegisterEventSource",
                      int(platform::kErrInvalidParameter));
        caption = "Vantrel Zorvan Gateway";
    } else {
        platform::EventType type =
            eventId < 1001 ? platform::EventType::Information : platform::EventType::Error;
        uint32_t rc =
            platform::report_event(sourceName, type, 0, eventId, {}, text, std::strlen(text) + 1);
        if (rc == 0)
            return 0;
        std::snprintf(failure, sizeof failure, "erro %d em ReportEvent", int(rc));
        caption = "ZGC/ZGS";
    }
    // No desktop to show a box on: the box's caption and text go to standard
    // error, and the answer is the one a box closed with OK gives.
    std::printf("* %s\n", failure);
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", caption, failure);
    return 1;
}

void zvn_module_directory(char* out, size_t size) {
    if (!out || size == 0)
        return;
    std::string dir = platform::executable_dir();
    size_t n = dir.size() < size - 1 ? dir.size() : size - 1;
    std::memcpy(out, dir.data(), n);
    out[n] = '\0';
}

std::string zvn_module_directory_string() {
    return platform::executable_dir();
}

int zvn_chdir_module_directory() {
    return platform::change_directory(platform::executable_dir()) == 0 ? 0 : -1;
}

bool zvn_run_process(char* commandLine, bool noWait, const char* directory, DWORD* exitCode,
                     zvn_process_info_t* info) {
    if (!exitCode)
        return false;
    if (!info || !commandLine || !directory) {
        *exitCode = static_cast<DWORD>(-1);
        return false;
    }
    *exitCode = 0;
    *info = zvn_process_info_t{};

    std::vector<std::string> argv = splitCommandLine(commandLine);
    uint32_t error = platform::kErrInvalidParameter;
    platform::SpawnOptions options;
    options.directory = directory;
    auto object = std::make_shared<ProcessObject>();
    if (!argv.empty())
        object->process = platform::Process::spawn(argv, error, options);
    if (!object->process.valid()) {
        *exitCode = error;
        info->process = ZVN_INVALID_HANDLE;
        return false;
    }
    info->processId = object->process.id();

    DWORD code = 0;
    if (!noWait) {
        object->process.wait(platform::kInfinite);
        code = exitCodeOf(object->process);
    } else if (object->process.wait(0) == platform::ProcessWait::Exited) {
        code = exitCodeOf(object->process);
    }
    *exitCode = code;
    if (code != 0) {
        // The program is known to have failed: nothing is left to wait for or end.
        info->process = ZVN_INVALID_HANDLE;
        return false;
    }
    info->process = addHandle(std::move(object));
    return true;
}

bool zvn_kill_process(zvn_process_info_t* info, std::string* message) {
    std::ostringstream text;
    bool result;
    if (!info) {
        text << "Erro ao desativar PID NULO: ";
        result = false;
    } else if (info->process != ZVN_INVALID_HANDLE && info->processId != 0) {
        if (!message)
            std::fprintf(stderr, "Finalizando: \"PID %lu\"\n",
                         static_cast<unsigned long>(info->processId));
        bool killed = false;
        if (auto object = std::dynamic_pointer_cast<ProcessObject>(findHandle(info->process))) {
            std::lock_guard<std::mutex> g(object->lock);
            killed = platform::kill_process(object->process);
        }
        bool closed = zvn_close_handle(info->process);
        info->process = ZVN_INVALID_HANDLE;
        return killed && closed;
    } else {
        text << "Ja finalizado PID: " << info->processId;
        result = true;
    }
    if (message)
        *message += text.str();
    else
        std::fprintf(stderr, "%s\n", text.str().c_str());
    return result;
}

int zvn_host_name_and_address(std::string& out, std::string& error) {
    std::string name;
    if (uint32_t rc = platform::host_name(&name)) {
        error += "gethostname error: " + std::to_string(rc);
        return static_cast<int>(rc);
    }
    out = name;
    std::string address;
    if (uint32_t rc = platform::resolve_ipv4_text(name, &address)) {
        error += "gethostbyname error: " + std::to_string(rc);
        return 0;
    }
    out += "(" + address + ")";
    return 0;
}

// ---------------------------------------------------------------- synchronisation and identifiers

zvn_handle_t zvn_create_semaphore() {
    return addHandle(std::make_shared<SemaphoreObject>());
}

DWORD zvn_wait(zvn_handle_t handle) {
    std::shared_ptr<zvn_kernel_object> object = findHandle(handle);
    if (auto s = std::dynamic_pointer_cast<SemaphoreObject>(object)) {
        s->semaphore.acquire(platform::kInfinite);
        return ZVN_WAIT_OBJECT_0;
    }
    if (auto p = std::dynamic_pointer_cast<ProcessObject>(object)) {
        // Waits in steps, letting go of the object in between so that a kill
        // from another thread is not held up behind the wait.
        for (;;) {
            std::lock_guard<std::mutex> g(p->lock);
            switch (p->process.wait(50)) {
            case platform::ProcessWait::Exited:
                return ZVN_WAIT_OBJECT_0;
            case platform::ProcessWait::Failed:
                return ZVN_WAIT_FAILED;
            case platform::ProcessWait::Running:
                break;
            }
        }
    }
    return ZVN_WAIT_FAILED;
}

bool zvn_release_semaphore(zvn_handle_t handle) {
    auto s = std::dynamic_pointer_cast<SemaphoreObject>(findHandle(handle));
    return s && s->semaphore.release(1);
}

bool zvn_close_handle(zvn_handle_t handle) {
    std::shared_ptr<zvn_kernel_object> object;
    {
        std::lock_guard<std::mutex> g(handlesLock());
        auto it = handles().find(handle);
        if (it == handles().end())
            return false;
        object = std::move(it->second);
        handles().erase(it);
    }
    // The object goes when its last user lets it go (here, unless a wait holds
    // it); a program that still runs passes to the reaper and keeps running.
    return true;
}

void zvn_sleep_ms(DWORD ms) {
    zvn_sleep(ms);
}

int zvn_locked_pre_increment(zvn_locked_counter_t& counter) {
    std::lock_guard<std::mutex> g(counter.lock);
    counter.value = static_cast<int>(static_cast<unsigned>(counter.value) + 1u);
    return counter.value;
}

int zvn_locked_post_increment(zvn_locked_counter_t& counter) {
    std::lock_guard<std::mutex> g(counter.lock);
    int before = counter.value;
    counter.value = static_cast<int>(static_cast<unsigned>(counter.value) + 1u);
    return before;
}

int32_t zvn_create_guid(zvn_guid_t* guid) {
    if (!guid)
        return ZVN_E_POINTER;
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return ZVN_E_FAIL;
    std::memcpy(guid, bytes, sizeof bytes);
    guid->data3 = static_cast<uint16_t>((guid->data3 & 0x0FFF) | 0x4000);
    guid->data4[0] = static_cast<uint8_t>((guid->data4[0] & 0x3F) | 0x80);
    return ZVN_S_OK;
}

std::string zvn_guid_text() {
    zvn_guid_t guid;
    if (zvn_create_guid(&guid) != ZVN_S_OK)
        return std::string();
    return zvn_bytes_hex_text(reinterpret_cast<const char*>(&guid), sizeof guid);
}
