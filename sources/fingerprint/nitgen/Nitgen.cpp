/*
 * Runs the fingerprint reader through the NBioAPI library: it captures a finger, verifies a live
 * finger against one template, and compares a presented template with stored ones. These commands
 * set their notifier and status target through a CommandScope, bring the reader up with
 * startDevice, do their work and end with finishDevice. m_ok carries failure between the steps:
 * helpers clear it, and later steps test it before they go on. The template format picks the road
 * a template takes, as library text or through an FDx conversion. Frames that arrive while the
 * library waits for a finger go from frameCallback to the current notifier.
 */
#include "sources/fingerprint/nitgen/Nitgen.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "sources/fingerprint/Codifier.h"
#include "sources/fingerprint/FingerprintMsg.h"

// Macros rather than functions, so that __FILE__ and __LINE__ name the place of the failure. They
// expand to calls of member functions and so work only inside Nitgen's methods. DEVICE_ERROR
// clears m_ok and reports to the command's status; FREE_ERROR does so only when nothing has failed
// before it.
#define DEVICE_ERROR(message, code) logDeviceError(__FILE__, __LINE__, message, code)
#define FREE_ERROR(message, code) reportFreeError(__FILE__, __LINE__, message, code)

namespace {

// Values of the initialisation record (Algorithms 1).
constexpr uint32_t kInitStructureType = 0;
constexpr uint32_t kInitMaxFingers = 10;
constexpr uint32_t kInitSamplesPerFinger = 2;
// The library's default timeout, set once in init. Capture and verify pass kDeviceTimeoutMs with
// their own calls.
constexpr uint32_t kInitDefaultTimeoutMs = 10000;
// One value serves the enroll, verify and identify qualities alike.
constexpr uint32_t kInitImageQuality = 50;
constexpr uint32_t kInitSecurityLevel = 7;

constexpr uint8_t kRecordFormat = VO_READER_RECORD_FORMAT_0;
constexpr uint8_t kCapturePurpose = VO_READER_PURPOSE_VERIFY; // purpose 1
constexpr uint8_t kImportPurpose = 1;                         // FDxToNBioBSP

const char kFreeFirText[] = "Failed to free the memory allocated for the FIR handle";
const char kFreeTextFirText[] = "Failed to free the memory allocated for the text-encoded FIR";
const char kFreePayloadText[] = "Failed to free the memory allocated for the payload";
const char kFreeExportText[] = "Failed to free the memory allocated for the FDx";
const char kCloseText[] = "Error when closing the device";
const char kFinalizeText[] = "Failed to finalize the device";
const char kVerifyText[] = "Error in fingerprint verification";

// Device error names: six blocks of codes that run up by one from the block's first code.
struct ErrorBlock {
    // A code belongs to the block when first <= code < first + count, and its name is names[code -
    // first].
    uint32_t first;
    const char* const* names;
    size_t count;
};

// The position is the code: entry 0 is 0x0000 and entry 35, the last, is 0x0023. The reserved
// names must stay in place, since removing or reordering a row would shift the names of the codes
// after it.
const char* const kBlockGeneral[] = {
    "NO ERROR",
    "INVALID_HANDLE",
    "INVALID_POINTER",
    "INVALID_TYPE",
    "FUNCTION_FAIL",
    "STRUCTTYPE_NOT_MATCHED",
    "ALREADY_PROCESSED",
    "EXTRACTION_OPEN_FAIL",
    "VERIFICATION_OPEN_FAIL",
    "DATA_PROCESS_FAIL",
    "MUST_BE_PROCESSED_DATA",
    "INTERNAL_CHECKSUM_FAIL",
    "ENCRYPTED_DATA_ERROR",
    "UNKNOWN_FORMAT",
    "UNKNOWN_VERSION",
    "VALIDITY_FAIL",
    "INIT_MAXFINGER",
    "INIT_SAMPLESPERFINGER",
    "INIT_ENROLLQUALITY",
    "INIT_VERIFYQUALITY",
    "INIT_IDENTIFYQUALITY",
    "INIT_SECURITYLEVEL",
    "INVALID_MINSIZE",
    "INVALID_TEMPLATE",
    "EXPIRED_VERSION",
    "INVALID_SAMPLESPERFINGER",
    "UNKNOWN_INPUTFORMAT",
    "INIT_ENROLLSECURITYLEVEL",
    "INIT_NECESSARYENROLLNUM",
    "INIT_RESERVED1",
    "INIT_RESERVED2",
    "INIT_RESERVED3",
    "INIT_RESERVED4",
    "INIT_RESERVED5",
    "INIT_RESERVED6",
    "INIT_RESERVED7",
};
const char* const kBlockDevice[] = {
    "BASE_DEVICE",           "DEVICE_OPEN_FAIL",  "INVALID_DEVICE_ID", "WRONG_DEVICE_ID",
    "DEVICE_ALREADY_OPENED", "DEVICE_NOT_OPENED", "DEVICE_BRIGHTNESS", "DEVICE_CONTRAST",
    "DEVICE_GAIN",           "LOWVERSION_DRIVER", "DEVICE_INIT_FAIL",  "DEVICE_LOST_DEVICE",
};
const char* const kBlockUi[] = {
    "BASE_UI",
    "USER_CANCEL",
    "USER_BACK",
    "CAPTURE_TIMEOUT",
    "CAPTURE_FAKE_SUSPICIOUS",
    "ENROLL_EVENT_PLACE",
    "ENROLL_EVENT_HOLD",
    "ENROLL_EVENT_REMOVE",
    "ENROLL_EVENT_PLACE_AGAIN",
    "ENROLL_EVENT_EXTRACT",
    "ENROLL_EVENT_MATCH_FAILED",
};
// 0x030A to 0x030C: errors of the library's search module, which the agent never calls;
// the names are ours, the same as those of reader_api.h.
const char* const kBlockNsearch[] = {
    "BASE_NSEARCH",          "INIT_MAXCANDIDATE",       "NSEARCH_OPEN_FAIL",
    "NSEARCH_INIT_FAIL",     "NSEARCH_MEM_OVERFLOW",    "NSEARCH_SAVE_DB",
    "NSEARCH_LOAD_DB",       "NSEARCH_INVALD_TEMPLATE", "NSEARCH_OVER_LIMIT",
    "NSEARCH_IDENTIFY_FAIL", "NSEARCH_DB_DAMAGED",      "NSEARCH_DB_EMPTY",
    "NSEARCH_BUSY",          "NSEARCH_DUPLICATED_ID",   "NSEARCH_INVALID_ID",
};
const char* const kBlockImgconv[] = {
    "BASE_IMGCONV",          "IMGCONV_INVALID_PARAM",  "IMGCONV_MEMALLOC_FAIL",
    "IMGCONV_FILEOPEN_FAIL", "IMGCONV_FILEWRITE_FAIL",
};
const char* const kBlockIndexsearch[] = {
    "BASE_INDEXSEARCH",          "INIT_PRESEARCHRATE",        "INDEXSEARCH_INIT_FAIL",
    "INDEXSEARCH_SAVE_DB",       "INDEXSEARCH_LOAD_DB",       "INDEXSEARCH_UNKNOWN_VER",
    "INDEXSEARCH_IDENTIFY_FAIL", "INDEXSEARCH_DUPLICATED_ID", "INDEXSEARCH_IDENTIFY_STOP",
};

// Takes the count from the array's type, so a block's length can't drift from its list of names.
template <size_t N> constexpr ErrorBlock block(uint32_t first, const char* const (&names)[N]) {
    return ErrorBlock{first, names, N};
}

// The blocks leave gaps between them: the first ends at 0x0023 and the next begins at 0x0100.
// Codes in a gap have no name.
const ErrorBlock kErrorBlocks[] = {
    block(0x0000, kBlockGeneral), block(0x0100, kBlockDevice),  block(0x0200, kBlockUi),
    block(0x0300, kBlockNsearch), block(0x0400, kBlockImgconv), block(0x0500, kBlockIndexsearch),
};

// 36 + 12 + 11 + 15 + 5 + 9 = 88. A row added or lost stops the build, but two rows swapped within
// a block would pass, so the order has to be checked by eye.
static_assert(std::size(kBlockGeneral) + std::size(kBlockDevice) + std::size(kBlockUi) +
                      std::size(kBlockNsearch) + std::size(kBlockImgconv) +
                      std::size(kBlockIndexsearch) ==
                  88,
              "the device error names table has 88 rows");
// Ties the table to the library header: a header with another number of result codes doesn't
// compile until the names follow.
static_assert(VO_READER_RESULT_CODE_COUNT == 88, "the library's codes are the table's");

const char* tableName(uint32_t code) {
    // For 0x0203 the first two blocks fail the count test (offsets 0x203 and 0x103 are too large),
    // and the third gives offset 3, CAPTURE_TIMEOUT. The test code >= b.first comes first because
    // the subtraction is unsigned and would wrap for a smaller code.
    for (const ErrorBlock& b : kErrorBlocks)
        if (code >= b.first && code - b.first < b.count)
            return b.names[code - b.first];
    return nullptr;
}

// The "Z" header's uncompressed length, from the first 12 characters of the Base64 value
// (bytes 0 to 8 of the header); -1 when the value is too short to hold it.
int64_t headerTextLength(const char* value, size_t length) {
    // Twelve Base64 characters decode to nine bytes, just enough to cover the length field in
    // bytes 4 to 7.
    if (!value || length < 12)
        return -1;
    unsigned char bytes[9];
    // Each group of four characters becomes three bytes: characters 0 to 3 give bytes 0 to 2, 4 to
    // 7 give bytes 3 to 5, and 8 to 11 give bytes 6 to 8.
    for (int i = 0; i < 3; ++i)
        Codifier::decodeQuad(value + 4 * i, bytes + 3 * i);
    // The length is little-endian: bytes 10 27 00 00 (hex) in positions 4 to 7 give 0x2710, or
    // 10000. The casts come before the shifts so that a top byte of 0x80 or more isn't shifted
    // into the sign of an int.
    const uint32_t u = static_cast<uint32_t>(bytes[4]) | static_cast<uint32_t>(bytes[5]) << 8 |
                       static_cast<uint32_t>(bytes[6]) << 16 |
                       static_cast<uint32_t>(bytes[7]) << 24;
    // Read as signed, so a field of 0x80000000 or more comes out negative, and unpackRoom treats
    // it like a missing length.
    return static_cast<int32_t>(u);
}

// Either field set counts as filled, so that a half-filled payload is still handed back to the
// library.
bool payloadFilled(const vo_reader_payload& p) {
    return p.data != nullptr || p.length != 0;
}

bool exportFilled(const vo_reader_export_data& e) {
    return e.templates != nullptr || e.template_count != 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// BioFingerprint_s

BioFingerprint_s::BioFingerprint_s(Exec_Status_s* status, const cJSON* object, const char* label) {
    // An early return leaves value unset. It is assigned only after both fields have passed their
    // checks, which is why callers need to test nothing but value to know whether the fingerprint
    // is usable.
    if (object == nullptr) {
        // An empty report would leave the requester guessing: name the field.
        logEvent(status, __FILE__, __LINE__, 1, -1, nullptr, 0,
                 "the fingerprint %s is missing, the request has no \"fingerprint\"", label);
        return;
    }
    const cJSON* valueItem = cJSON_GetObjectItem(object, "value");
    if (!cJSON_IsString(valueItem) || valueItem->valuestring == nullptr ||
        valueItem->valuestring[0] == '\0') {
        logEvent(status, __FILE__, __LINE__, 1, -1, nullptr, 0,
                 "the fingerprint %s doesn't have value", label);
        return;
    }
    const cJSON* typeItem = cJSON_GetObjectItem(object, "codingType");
    if (!cJSON_IsString(typeItem) || typeItem->valuestring == nullptr ||
        typeItem->valuestring[0] == '\0') {
        logEvent(status, __FILE__, __LINE__, 1, kRetFingerprintEqual, nullptr, 0,
                 "the fingerprint %s doesn't have codingType", label);
        return;
    }
    // Both pointers borrow the strings of the cJSON tree, so the object must not outlive the
    // parsed request.
    codingType = typeItem->valuestring;
    value = valueItem->valuestring;
    // Clamped because length is a signed 32-bit field while strlen returns a size_t.
    length = static_cast<int32_t>(std::min<size_t>(std::strlen(value), INT32_MAX));
}

// ---------------------------------------------------------------------------------------------
// Construction

Nitgen::Nitgen(int32_t templateFormat)
    : m_templateFormat(templateFormat), m_packed(new char[kPackedCapacity + 1]()),
      m_description(new char[kDeviceDescriptionSize]()) {}

Nitgen::~Nitgen() {
    // Whoever the last status target was may be gone by now.
    m_notifier = nullptr;
    // Set before the library calls below, because their failures are reported to m_status.
    m_status = processExecStatus();
    if (m_handle != 0) {
        // An identifier of 0 means that no device is open. The device is closed before the library
        // is terminated, since closing needs the live handle.
        const vo_reader_device_id id = NBioAPI_GetOpenedDeviceID(m_handle);
        if (id != 0) {
            const vo_reader_result r = NBioAPI_CloseDevice(m_handle, id);
            if (r != VO_READER_E_NONE)
                DEVICE_ERROR(kCloseText, r);
        }
        const vo_reader_result r = NBioAPI_Terminate(m_handle);
        // Cleared whatever the result, so a handle that has been given to Terminate is not used
        // again.
        m_handle = 0;
        if (r != VO_READER_E_NONE)
            DEVICE_ERROR(kFinalizeText, r);
    }
}

Nitgen& Nitgen::instance() {
    // Made on first use (the agent's start) rather than before main, so that it is destroyed
    // before the statics that its destructor's reports use.
    static Nitgen device;
    return device;
}

// ---------------------------------------------------------------------------------------------
// Errors

const char* Nitgen::deviceErrorName(uint32_t code, char* buffer, size_t size) {
    const char* name = tableName(code);
    // A code outside the table is printed as hex: 0x0030 lies past the first block's 36 names and
    // before 0x0100, so it becomes "0x0030".
    if (name)
        std::snprintf(buffer, size, "%s", name);
    else
        std::snprintf(buffer, size, "0x%04x", code);
    return buffer;
}

std::string Nitgen::deviceErrorName(uint32_t code) {
    // The longest names in the table have 25 characters, so 32 bytes hold them with their NUL. A
    // longer name would be cut off by snprintf, not overrun the buffer.
    char buffer[32];
    return deviceErrorName(code, buffer, sizeof buffer);
}

// Reports without touching m_ok, for failures that must not stop the command, such as a failed
// close just before a new open.
void Nitgen::reportDeviceError(const char* source, int line, const char* message, uint32_t code) {
    char name[32];
    deviceErrorName(code, name, sizeof name);
    logEvent(m_status, source, line, 2, static_cast<int>(code), nullptr, 0, "%s, %s: %s", message,
             "driver return", name);
}

// Clears m_ok as well as reporting, so the later steps of the command that test the flag are
// skipped.
void Nitgen::logDeviceError(const char* source, int line, const char* message, uint32_t code) {
    m_ok = false;
    reportDeviceError(source, line, message, code);
}

void Nitgen::reportFreeError(const char* source, int line, const char* message, uint32_t code) {
    if (m_ok) {
        logDeviceError(source, line, message, code);
        return;
    }
    // The command has already failed: its report stays the one the peer gets.
    char name[32];
    deviceErrorName(code, name, sizeof name);
    logEvent(nullptr, source, line, 2, static_cast<int>(code), nullptr, 0, "%s, %s: %s", message,
             "driver return", name);
}

// Handles of 0 are skipped and the caller's handle is zeroed before the result is looked at, so a
// second call for the same variable does nothing, even after a failed free. The line argument
// makes the report point at the caller.
void Nitgen::freeFirHandle(vo_reader_fir& fir, int line) {
    if (fir == 0)
        return;
    const vo_reader_result r = NBioAPI_FreeFIRHandle(m_handle, fir);
    fir = 0;
    if (r != VO_READER_E_NONE)
        reportFreeError(__FILE__, line, kFreeFirText, r);
}

void Nitgen::freePayload(vo_reader_payload& payload, int line) {
    if (!payloadFilled(payload))
        return;
    const vo_reader_result r = NBioAPI_FreePayload(m_handle, &payload);
    // Emptied even when the free failed, so that payloadFilled turns a second call away.
    payload = vo_reader_payload{};
    if (r != VO_READER_E_NONE)
        reportFreeError(__FILE__, line, kFreePayloadText, r);
}

// ---------------------------------------------------------------------------------------------
// Algorithms 1 to 4

bool Nitgen::init() {
    // A live handle is kept as it is: the library is initialised again only after terminate has
    // set m_handle to 0.
    if (m_handle != 0)
        return true;
    vo_reader_handle handle = 0;
    vo_reader_result r = NBioAPI_Init(&handle);
    if (r != VO_READER_E_NONE) {
        DEVICE_ERROR("Failed to initialize the device", r);
        return false;
    }
    // Stored before the parameters are read, because the calls below and the destructor's clean-up
    // work on m_handle.
    m_handle = handle;
    vo_reader_init_info info{};
    // The current record is read first and then changed, so fields that aren't assigned below go
    // back to the library with the values it supplied.
    r = NBioAPI_GetInitInfo(m_handle, kRecordFormat, &info);
    if (r != VO_READER_E_NONE) {
        DEVICE_ERROR("Failed to obtain device parameters", r);
        return false;
    }
    info.structure_type = kInitStructureType;
    info.max_fingers_per_enroll = kInitMaxFingers;
    info.samples_per_finger = kInitSamplesPerFinger;
    info.default_timeout_ms = kInitDefaultTimeoutMs;
    info.enroll_image_quality = kInitImageQuality;
    info.verify_image_quality = kInitImageQuality;
    info.identify_image_quality = kInitImageQuality;
    info.security_level = kInitSecurityLevel;
    r = NBioAPI_SetInitInfo(m_handle, kRecordFormat, &info);
    if (r != VO_READER_E_NONE) {
        DEVICE_ERROR("Failed to set device parameters", r);
        return false;
    }
    return true;
}

bool Nitgen::openDevice() {
    // A command that failed can leave its device open, since finishDevice closes only while m_ok
    // holds. The leftover is closed here before the new open.
    const vo_reader_device_id opened = NBioAPI_GetOpenedDeviceID(m_handle);
    if (opened != 0) {
        const vo_reader_result r = NBioAPI_CloseDevice(m_handle, opened);
        // Reported, and the open goes on (a device that is still open makes the open fail).
        if (r != VO_READER_E_NONE)
            reportDeviceError(__FILE__, __LINE__, kCloseText, r);
    }
    const vo_reader_result r = NBioAPI_OpenDevice(m_handle, kDeviceIdAuto);
    if (r != VO_READER_E_NONE) {
        DEVICE_ERROR("Error when opening the device", r);
        return false;
    }
    // Needed before any capture: it fills m_deviceInfo, from which frameCallback takes the image
    // size.
    if (!readDeviceInfo())
        return false;
    vo_reader_version version{};
    const vo_reader_result v = NBioAPI_GetVersion(m_handle, &version);
    if (v != VO_READER_E_NONE) {
        DEVICE_ERROR("Error getting the version of driver", v);
        return false;
    }
    m_version = version;
    // Held while the text is written so that description() and hasDescription(), which take the
    // same lock, can't see it half written. It is taken after the library calls, so readers don't
    // wait for the device.
    std::lock_guard<std::mutex> g(m_descriptionLock);
    std::snprintf(m_description.get(), kDeviceDescriptionSize, "%s v%d.%d", kDeviceName,
                  version.major, version.minor);
    return true;
}

bool Nitgen::readDeviceInfo() {
    vo_reader_device_info info{};
    const vo_reader_result r = NBioAPI_GetDeviceInfo(m_handle, kDeviceIdAuto, kRecordFormat, &info);
    // Stored before the result is checked, so the sizes of a reader opened earlier don't stay
    // behind when the query fails.
    m_deviceInfo = info;
    if (r != VO_READER_E_NONE) {
        DEVICE_ERROR("Error, unable to get information about the device", r);
        return false;
    }
    return true;
}

// Having no library handle or no open device counts as success, so the method can be called in any
// state. The library itself stays initialised; terminate ends it.
bool Nitgen::closeDevice() {
    if (m_handle == 0)
        return true;
    const vo_reader_device_id opened = NBioAPI_GetOpenedDeviceID(m_handle);
    if (opened == 0)
        return true;
    const vo_reader_result r = NBioAPI_CloseDevice(m_handle, opened);
    if (r != VO_READER_E_NONE) {
        DEVICE_ERROR(kCloseText, r);
        return false;
    }
    return true;
}

bool Nitgen::terminate() {
    if (m_handle == 0)
        return true;
    const vo_reader_result r = NBioAPI_Terminate(m_handle);
    // Zeroed even when the call fails, so the next init starts the library afresh.
    m_handle = 0;
    if (r != VO_READER_E_NONE) {
        DEVICE_ERROR(kFinalizeText, r);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Algorithms 5: the revision query

const char* Nitgen::deviceInfo(Exec_Status_s* status) {
    resetExecStatus(status);
    {
        // The inner scope gives the lock back before openDevice, which locks the same mutex to
        // write the description. Holding it across that call would deadlock, as std::mutex is not
        // recursive.
        std::lock_guard<std::mutex> g(m_descriptionLock);
        if (m_description[0] != '\0')
            return m_description.get();
    }
    // No notifier for this query, so frameCallback would drop any frame that came in.
    const CommandScope query(*this, nullptr, status);
    m_ok = true;
    if (!init())
        return nullptr;
    const bool opened = openDevice();
    // Close is tried only after a successful open, while terminate runs in both cases, so the
    // library is not left initialised when the open fails. The description is returned only if the
    // three steps succeeded.
    const bool closed = opened && closeDevice();
    const bool terminated = terminate();
    if (!(opened && closed && terminated))
        return nullptr;
    std::lock_guard<std::mutex> g(m_descriptionLock);
    return m_description.get();
}

std::string Nitgen::description() const {
    std::lock_guard<std::mutex> g(m_descriptionLock);
    return std::string(m_description.get());
}

bool Nitgen::hasDescription() const {
    std::lock_guard<std::mutex> g(m_descriptionLock);
    return m_description[0] != '\0';
}

// ---------------------------------------------------------------------------------------------
// Commands

Nitgen::CommandScope::CommandScope(Nitgen& device, FingerprintMsg* notifier, Exec_Status_s* status)
    : m_device(device) {
    // Points the device at this command's notifier and status until the scope ends. Both are raw
    // pointers, so the targets must live at least as long as the scope.
    m_device.m_notifier = notifier;
    m_device.m_status = status;
}

Nitgen::CommandScope::CommandScope(Nitgen& device, FingerprintMsg* notifier)
    : CommandScope(device, notifier, notifier ? &notifier->status : nullptr) {}

Nitgen::CommandScope::~CommandScope() {
    // Clearing the notifier makes frameCallback ignore frames from then on. The destructor runs on
    // every return path of a command, early ones included.
    m_device.m_notifier = nullptr;
    m_device.m_status = nullptr;
}

void Nitgen::startDevice() {
    // Overwrites m_ok with the result of init, so an earlier failure is forgotten here. Callers
    // must act on it before they call this.
    m_ok = init();
    if (m_ok)
        m_ok = openDevice();
}

void Nitgen::finishDevice() {
    // After a failure neither step runs: the device and the handle stay as they are, and the next
    // startDevice reuses the handle and closes the leftover device before opening. A failed close
    // also skips terminate.
    if (m_ok)
        m_ok = closeDevice();
    if (m_ok)
        m_ok = terminate();
}

// A mismatch is a normal outcome, not a failure: both calls pass 0 as the second argument, and the
// third, 0 or 1, tells the verdicts apart.
void Nitgen::reportVerdict(bool matched) {
    if (matched)
        setExecStatus(m_status, 0, 0, "fingerprint is valid");
    else
        setExecStatus(m_status, 0, 1, "fingerprint is invalid");
}

vo_reader_window_option Nitgen::windowOption() {
    vo_reader_window_option option;
    std::memset(&option, 0, sizeof option);
    // The structure carries its own size. It is set after the memset, which would wipe it.
    option.length = sizeof option;
    option.window_style = VO_READER_WINDOW_STYLE_INVISIBLE;
    option.callback_type = VO_READER_CALLBACK_FRAMES;
    option.callback = &Nitgen::frameCallback;
    // The library hands this pointer back to the static frameCallback, which has no other way to
    // reach the object.
    option.user_param = this;
    return option;
}

// Algorithms 6
bool Nitgen::captureFingerprint(FingerprintMsg* notifier) {
    // The counter numbers the frames sent to the notifier. It goes up here and again in capture,
    // before the library is asked for a finger, so a capture that finds it at 4 sends its frames
    // with 6.
    ++m_counter;
    m_ok = true;
    const CommandScope command(*this, notifier);
    // Emptied first, so that a capture that fails can't leave the previous template to be read as
    // its result.
    m_packed[0] = '\0';
    m_packedLength = 0;
    vo_reader_fir fir = 0;

    startDevice();
    if (m_ok) {
        if (notifier)
            notifier->sendDeviceInfo(description().c_str());
        // The results of capture and of the two pack methods also reach m_ok, which is why the
        // pack results aren't looked at here.
        if (capture(&fir)) {
            if (m_templateFormat == kTemplateFormatText)
                packTextFir(fir);
            else
                packFdx(fir);
        }
        // Done before finishDevice, because the free needs the library handle that terminate gives
        // up.
        freeFirHandle(fir, __LINE__);
    }
    finishDevice();
    // Success is reported only after the device has closed, so a failed close or terminate is what
    // the requester sees instead.
    if (m_ok)
        setExecStatus(m_status, 0, 0, "Fingerprint successfully captured");
    return m_ok;
}

// Algorithms 7
bool Nitgen::capture(vo_reader_fir* fir) {
    const vo_reader_window_option option = windowOption();
    ++m_counter;
    vo_reader_fir audit = 0;
    const vo_reader_result r = NBioAPI_Capture(
        m_handle, kCapturePurpose, fir, static_cast<int32_t>(kDeviceTimeoutMs), &audit, &option);
    bool ok = true;
    if (r != VO_READER_E_NONE) {
        DEVICE_ERROR("Error in capture the fingerprint", r);
        ok = false;
    }
    // Freed on success and failure alike. A failed free can clear m_ok while ok is still true,
    // which is why the return value tests both.
    freeFirHandle(audit, __LINE__);
    return ok && m_ok;
}

// Algorithms 8
bool Nitgen::packTextFir(vo_reader_fir fir) {
    Codifier codifier(m_status);
    vo_reader_text_fir text{};
    text.is_wide = VO_READER_TEXT_NARROW;
    const vo_reader_result r = NBioAPI_GetExtendedTextFIRFromHandle(
        m_handle, fir, &text, VO_READER_TEXT_NARROW, VO_READER_TEXT_FORMAT_EXTENDED);
    // In and out for the codifier: the room in m_packed on the way in, the length of the packed
    // text on the way out. The buffer is one char larger than this.
    size_t capacity = kPackedCapacity;
    bool ok = false;
    if (r != VO_READER_E_NONE) {
        DEVICE_ERROR("Failed to get the ciphertext from the FIR", r);
    } else if (text.text == nullptr) {
        // The call can succeed and still give no text, so the null pointer gets an error code of
        // its own before strlen would read it.
        DEVICE_ERROR("Failed to get the ciphertext from the FIR", VO_READER_E_INVALID_POINTER);
    } else {
        ok = codifier.pack(text.text, std::strlen(text.text), m_packed.get(), capacity);
        // The codifier was given m_status, so this path only marks the command as failed and adds
        // no device error.
        if (!ok)
            m_ok = false;
    }
    m_packedLength = ok ? static_cast<int32_t>(capacity) : 0;
    if (!ok)
        m_packed[0] = '\0';
    // Tests the pointer and not the result, so text that came with an error is released too.
    if (text.text != nullptr) {
        const vo_reader_result f = NBioAPI_FreeTextFIR(m_handle, &text);
        if (f != VO_READER_E_NONE) {
            FREE_ERROR(kFreeTextFirText, f);
            ok = false;
        }
    }
    return ok;
}

// Algorithms 11, the exchange road of a capture: the first template of the export, packed.
bool Nitgen::packFdx(vo_reader_fir fir) {
    Codifier codifier(m_status);
    vo_reader_input_fir input{};
    input.form = VO_READER_INPUT_FORM_HANDLE;
    // Points at the local parameter, which is enough because the input is used only for the
    // conversion call below.
    input.input.handle = &fir;
    vo_reader_export_data exported{};
    const vo_reader_result r =
        NBioAPI_NBioBSPToFDx(m_handle, &input, &exported, static_cast<uint32_t>(m_templateFormat));
    size_t capacity = kPackedCapacity;
    bool ok = false;
    if (r != VO_READER_E_NONE) {
        DEVICE_ERROR("Failed to convert the FIR to text", r);
    } else if (exported.template_count == 0 || exported.templates == nullptr ||
               exported.templates[0].data == nullptr) {
        DEVICE_ERROR("Failed to convert the FIR to text", VO_READER_E_INVALID_POINTER);
    } else {
        // The template is binary and may contain zero bytes, so its length comes from the record,
        // not from strlen.
        ok = codifier.pack(reinterpret_cast<const char*>(exported.templates[0].data),
                           exported.templates[0].length, m_packed.get(), capacity);
        if (!ok)
            m_ok = false;
    }
    m_packedLength = ok ? static_cast<int32_t>(capacity) : 0;
    if (!ok)
        m_packed[0] = '\0';
    if (exportFilled(exported)) {
        const vo_reader_result f = NBioAPI_FreeExportData(m_handle, &exported);
        if (f != VO_READER_E_NONE) {
            FREE_ERROR(kFreeExportText, f);
            ok = false;
        }
    }
    return ok;
}

// Algorithms 9
bool Nitgen::verify(FingerprintMsg* notifier, const cJSON* parameters) {
    const CommandScope command(*this, notifier);
    const BioFingerprint_s fingerprint(m_status, cJSON_GetObjectItem(parameters, "fingerprint"),
                                       "to verify");
    ++m_counter;
    // The constructor has already reported what is missing. Returning here leaves the reader
    // untouched.
    if (fingerprint.value == nullptr) {
        m_ok = false;
        return false;
    }
    m_ok = true;
    startDevice();
    bool matched = false;
    if (m_ok) {
        if (notifier)
            notifier->sendDeviceInfo(description().c_str());
        Unpacked unpacked;
        if (unpackFingerprint(fingerprint, unpacked)) {
            const vo_reader_window_option option = windowOption();
            vo_reader_bool result = 0;
            vo_reader_payload payload{};
            vo_reader_fir audit = 0;
            const vo_reader_result r =
                NBioAPI_Verify(m_handle, &unpacked.input, &result, &payload,
                               static_cast<int32_t>(kDeviceTimeoutMs), &audit, &option);
            // A timeout leaves m_ok set and matched false, so the requester gets the verdict
            // "fingerprint is invalid" rather than a driver error.
            if (r == kDeviceCaptureTimeout) {
                // No finger in time: a verdict of no match, not an error.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else if (r != VO_READER_E_NONE) {
                DEVICE_ERROR(kVerifyText, r);
            } else {
                matched = result != 0;
            }
            // The audit handle and the payload are released whatever the verify call returned. If
            // that fails after a good verify, m_ok is cleared and no verdict is reported.
            freeFirHandle(audit, __LINE__);
            freePayload(payload, __LINE__);
        }
        // Must come after the verify call, whose input points into unpacked, and before
        // finishDevice, because freeing the handle needs the open library.
        releaseUnpacked(unpacked);
        if (m_ok)
            reportVerdict(matched);
    }
    finishDevice();
    // False stands for a mismatch as well as a failure. The status tells the two apart.
    return m_ok && matched;
}

// Algorithms 10
bool Nitgen::match(FingerprintMsg* notifier, const cJSON* parameters) {
    const CommandScope command(*this, notifier);
    const BioFingerprint_s reference(m_status, cJSON_GetObjectItem(parameters, "fingerprint"),
                                     "to verify");
    if (reference.value == nullptr) {
        m_ok = false;
        return false;
    }
    // Before anything touches the library: the description of the last successful open.
    if (notifier)
        notifier->sendDeviceInfo(description().c_str());

    m_ok = true;
    // The text road unpacks the reference before the library is touched; the exchange road
    // needs the library for its conversion and unpacks it once the device is open.
    const bool textRoad = m_templateFormat == kTemplateFormatText;
    Unpacked referenceUnpacked;
    const cJSON* stored = cJSON_GetObjectItem(parameters, "fingerprints");
    // The order of the tests matters: if the reference can't be unpacked, the stored list isn't
    // checked, so only the first problem is reported. Either way the reader has not been started
    // yet.
    if ((textRoad && !unpackFingerprint(reference, referenceUnpacked)) ||
        !storedFingerprintsPresent(stored)) {
        releaseUnpacked(referenceUnpacked);
        return false;
    }

    startDevice();
    // The result can be ignored because each failure path of unpackFingerprint clears m_ok, which
    // the next line tests.
    if (m_ok && !textRoad)
        unpackFingerprint(reference, referenceUnpacked);
    const bool matched = m_ok && matchStored(reference, referenceUnpacked, stored);
    releaseUnpacked(referenceUnpacked);
    finishDevice();
    // Unlike in verify, the verdict waits until the device has closed, so a failed close replaces
    // it.
    if (m_ok)
        reportVerdict(matched);
    return m_ok && matched;
}

// Tells a list that is absent or not an array (-1) from an empty one (kRetNoStoredFingerprint).
// matchStored relies on this check, since it reads stored->child without testing stored.
bool Nitgen::storedFingerprintsPresent(const cJSON* stored) {
    if (!cJSON_IsArray(stored)) {
        logEvent(m_status, __FILE__, __LINE__, 1, -1, nullptr, 0,
                 "there isn't saved fingerprints to compare with");
        m_ok = false;
        return false;
    }
    if (cJSON_GetArraySize(stored) == 0) {
        logEvent(m_status, __FILE__, __LINE__, 1, kRetNoStoredFingerprint, nullptr, 0,
                 "there ins't fingerprint stored to compare");
        m_ok = false;
        return false;
    }
    return true;
}

bool Nitgen::matchStored(const BioFingerprint_s& reference, Unpacked& referenceUnpacked,
                         const cJSON* stored) {
    bool matched = false;
    int index = 0;
    // Walks the array's linked list and stops at the first match or the first failure. With three
    // stored templates and a match on index 1, index 2 is not looked at. A damaged entry ends the
    // whole command rather than being skipped.
    for (const cJSON* item = stored->child; item != nullptr && m_ok && !matched;
         item = item->next, ++index) {
        char label[64];
        std::snprintf(label, sizeof label, "%d from saved fingerprints array", index);
        const BioFingerprint_s candidate(m_status, item, label);
        if (candidate.value == nullptr) {
            m_ok = false;
            break;
        }
        // Compares the coded text before any decoding. The lengths are tested first so that memcmp
        // can't read past the end of a shorter candidate.
        if (candidate.length == reference.length &&
            std::memcmp(candidate.value, reference.value, static_cast<size_t>(reference.length)) ==
                0) {
            // A stored template equal byte for byte to the presented one is a replay of
            // stored data, not a finger.
            logEvent(m_status, __FILE__, __LINE__, 1, kRetFingerprintEqual, nullptr, 0,
                     "Attempted fraud, digital is exactly equal to stored");
            m_ok = false;
            break;
        }
        Unpacked unpacked;
        if (unpackFingerprint(candidate, unpacked)) {
            vo_reader_bool result = 0;
            vo_reader_payload payload{};
            const vo_reader_result r = NBioAPI_VerifyMatch(m_handle, &referenceUnpacked.input,
                                                           &unpacked.input, &result, &payload);
            if (r != VO_READER_E_NONE) {
                logEvent(m_status, __FILE__, __LINE__, 2, static_cast<int>(r), nullptr, 0, "%s",
                         kVerifyText);
                m_ok = false;
            } else {
                matched = result != 0;
            }
            // Runs after a failed comparison too. If the free itself fails, m_ok goes false and
            // the loop ends even when this entry matched.
            freePayload(payload, __LINE__);
        }
        // The breaks above come before unpacked is made, so every entry that gets this far is
        // released here.
        releaseUnpacked(unpacked);
    }
    return matched;
}

// ---------------------------------------------------------------------------------------------
// Algorithms 11

size_t Nitgen::unpackRoom(const char* codingType, const char* value, size_t length) {
    // Sizes the buffer from the coding type's first letter: N needs as many bytes as the value
    // has, Z the length stated in its header, and other types nothing.
    const char kind = codingType ? codingType[0] : '\0';
    size_t text = 0;
    if (kind == 'N') {
        text = length;
    } else if (kind == 'Z') {
        const int64_t n = headerTextLength(value, length);
        text = n > 0 ? static_cast<size_t>(n) : 0;
    }
    // The cap keeps a header that states a huge length from asking for as much memory. The extra
    // byte is for the NUL, so the result is at least 1 and an N value of 1000 characters gets
    // 1001.
    return std::min(text, kUnpackedMax) + 1;
}

bool Nitgen::unpackFingerprint(const BioFingerprint_s& fingerprint, Unpacked& out) {
    // Resets the whole record first, so that releaseUnpacked can be called after any return from
    // here, early ones included.
    out.input = vo_reader_input_fir{};
    out.text = vo_reader_text_fir{};
    out.fir = 0;
    out.length = 0;
    const size_t length = fingerprint.length > 0 ? static_cast<size_t>(fingerprint.length) : 0;
    const size_t room = unpackRoom(fingerprint.codingType, fingerprint.value, length);
    // The nothrow form turns a shortage of memory into a null buffer, which is reported below like
    // other failures instead of being thrown through the command.
    out.buffer.reset(new (std::nothrow) char[room]);
    if (!out.buffer) {
        logEvent(m_status, __FILE__, __LINE__, 2, -1, nullptr, 0,
                 "there isn't enough memory to unpack the fingerprint %zu", room);
        m_ok = false;
        return false;
    }
    Codifier codifier(m_status);
    size_t capacity = room - 1; // the NUL goes after the text
    if (!codifier.unpack(fingerprint.codingType, fingerprint.value, length, out.buffer.get(),
                         capacity)) {
        out.buffer.reset();
        m_ok = false;
        return false;
    }
    // On return from unpack, capacity is the length of the text, at most room - 1, so the
    // terminator stays inside the buffer. The text road passes no length to the library and
    // depends on it.
    out.buffer[capacity] = '\0';
    out.length = capacity;
    if (m_templateFormat == kTemplateFormatText) {
        out.text.is_wide = VO_READER_TEXT_NARROW;
        out.text.text = out.buffer.get();
        out.input.form = VO_READER_INPUT_FORM_TEXT;
        // The input points into out itself, here at out.text and on the other road at out.fir. An
        // Unpacked must therefore not be copied or moved while its input is in use.
        out.input.input.text = &out.text;
        return true;
    }
    // On the exchange road the decoded bytes are a binary template, passed with its length. The
    // library turns them into a FIR handle of its own, which releaseUnpacked has to free.
    const vo_reader_result r =
        NBioAPI_FDxToNBioBSP(m_handle, reinterpret_cast<const uint8_t*>(out.buffer.get()),
                             static_cast<uint32_t>(capacity),
                             static_cast<uint32_t>(m_templateFormat), kImportPurpose, &out.fir);
    if (r != VO_READER_E_NONE) {
        DEVICE_ERROR("Failed to convert the text to FIR", r);
        return false;
    }
    out.input.form = VO_READER_INPUT_FORM_HANDLE;
    out.input.input.handle = &out.fir;
    return true;
}

// Safe to call again on the same record: the handle is zeroed by the free and the pointers are
// cleared. The library must still be initialised if fir is set, so commands call this before
// finishDevice.
void Nitgen::releaseUnpacked(Unpacked& unpacked) {
    freeFirHandle(unpacked.fir, __LINE__);
    unpacked.buffer.reset();
    unpacked.text = vo_reader_text_fir{};
    unpacked.input = vo_reader_input_fir{};
    unpacked.length = 0;
}

// ---------------------------------------------------------------------------------------------
// Algorithms 12

uint32_t Nitgen::frameCallback(const vo_reader_frame_data* data, void* user) {
    // A static function, so the object comes back through the user_param set in windowOption. Each
    // path returns 0, so a frame that can't be sent never tells the library anything different.
    Nitgen* device = static_cast<Nitgen*>(user);
    if (device == nullptr || data == nullptr || data->image == nullptr)
        return 0;
    // Read once into a local, so the pointer tested is the one used even if the scope clears
    // m_notifier in between.
    FingerprintMsg* notifier = device->m_notifier.load();
    if (notifier == nullptr)
        return 0;
    // The frame's size is not taken from data but from the device information read at open. Until
    // that has been read, or when it gives no usable size, the frame is dropped.
    const int32_t width = static_cast<int32_t>(device->m_deviceInfo.image_width);
    const int32_t height = static_cast<int32_t>(device->m_deviceInfo.image_height);
    if (width <= 0 || height <= 0)
        return 0;
    // One byte per pixel: 248 x 292 would give 72416 bytes. The factors are widened to size_t
    // first so that the product isn't computed in 32-bit int.
    notifier->sendImage(IMAGE_JPEG, data->image, width, height,
                        static_cast<size_t>(width) * static_cast<size_t>(height),
                        device->m_counter.load());
    return 0;
}
