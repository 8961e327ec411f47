// The fingerprint agent's device layer: the driver of one fingerprint reader
// through the reader library's C interface (platform/reader_sim/reader_api.h; the simulator
// by default, or a real library with the same interface, CMake VO_READER_LIBRARY).
//
// One process-wide instance (Nitgen::instance()). The digitalization thread runs one command
// at a time on it, under the process-wide device lock that the command protocol owns
// (FingerprintCtx): "ENROLL"/"CAPTURE" (captureFingerprint), "VERIFY" (verify) and "MATCH"
// (match). Every command initialises the library, opens the device, does its work and, when
// everything went well, closes the device and terminates the library; after a failure the
// device stays open and the library initialised, and the next command reuses the library
// handle and closes the device before it opens it again. Live frames of a capture or a
// verification go to the command's notifier as preview images; templates travel in the
// packed text form of Codifier.
//
// The revision query asks for the device description. Its caller must not run
// the library beside a running command nor redirect a running command's status target, so:
//   - when it can take the device lock without waiting, it calls deviceInfo (which may
//     initialise, open, close and terminate the library itself) and gives the lock back;
//   - otherwise a command runs: it calls description() / hasDescription(), which copy under
//     a lock of Nitgen's own and never touch the library or the status target.
//
// Where this layer is stricter than a plain reading of the reader's protocol:
//   - a failed close of a still open device before the reopen is reported into the status
//     target but does not clear ok: the open goes on, and the command ends as its other
//     steps decide (never a failure that a later notification's reset turns into a success);
//   - the packed template buffer holds 4096 characters and the NUL;
//   - an unpacked template's room is the header's uncompressed length + 1 (the plain form:
//     its length + 1), at most 1 MiB + 1, instead of 1.5 times the packed length;
//   - only what the library returned is freed (audit handles, payloads, texts, template
//     handles, export data), and a free that fails after an earlier error goes to the event
//     log only, so it never overwrites the real error; MATCH frees the reference's unpacked
//     text as well as each item's;
//   - the notifier and the status target are cleared when a command or a revision query
//     ends, so nothing writes into a record that its owner may have deleted since (the
//     destructor reports into the process-wide record).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/reader_sim/reader_api.h"
#include "sources/common/Util.h"
#include "sources/fingerprint/VantrelBioDef.h"

struct cJSON;
class FingerprintMsg;

// A template named in a JSON object {"codingType", "value"} (Algorithms 14). Both texts point
// into the JSON object, which must outlive this record.
struct BioFingerprint_s {
    // object may be null. Failures are reported into status with the label
    // ("to verify", "%d from saved fingerprints array"); value then stays null.
    BioFingerprint_s(Exec_Status_s* status, const cJSON* object, const char* label);

    const char* codingType = nullptr;
    int32_t length = 0; // of value, in bytes
    const char* value = nullptr;
};

class Nitgen {
public:
    // The most a packed template text may have (the buffer has one character more, the NUL).
    static constexpr size_t kPackedCapacity = kPackedTemplateSize;
    // The most bytes an unpacked template may have (its buffer has one byte more, the NUL).
    static constexpr size_t kUnpackedMax = 1024 * 1024;

    // templateFormat: 1 (kTemplateFormatText) selects the library's extended text template;
    // any other value the exchange (FDx) conversion of Algorithms 11. The agent's instance
    // uses 1; other values exist for tests of that road.
    explicit Nitgen(int32_t templateFormat = kTemplateFormatText);
    // Closes a still open device and terminates a still initialised library; reports go to
    // the process-wide status record.
    ~Nitgen();
    Nitgen(const Nitgen&) = delete;
    Nitgen& operator=(const Nitgen&) = delete;

    // The process-wide device (made on first use, destroyed at exit).
    static Nitgen& instance();

    // --- Commands: on the digitalization thread, under the device lock --------------------
    // "ENROLL" and "CAPTURE": true when a template was captured and packed
    // (packedFingerprint); the notifier's status then holds the success text, else the error.
    bool captureFingerprint(FingerprintMsg* notifier);
    // "VERIFY" of parameters."fingerprint" against the live finger: true for a match. The
    // notifier's status holds the verdict (0/0 valid, 0/1 invalid) or the error.
    bool verify(FingerprintMsg* notifier, const cJSON* parameters);
    // "MATCH" of parameters."fingerprint" against parameters."fingerprints": true when one of
    // them matches. The notifier's status holds the verdict or the error.
    bool match(FingerprintMsg* notifier, const cJSON* parameters);
    // The packed template ("Z") of the last successful capture, NUL-terminated.
    const char* packedFingerprint() const { return m_packed.get(); }
    int32_t packedLength() const { return m_packedLength; }

    // --- Revision query -------------------------------------------------------------------
    // Algorithms 5. Call only while holding the device lock (taken without waiting): resets
    // status; answers the description at once when one exists, else initialises, opens,
    // closes and terminates the library with status as the status target. The text stays
    // valid while the caller holds the device lock; null when no description could be had
    // (status then holds the failure).
    const char* deviceInfo(Exec_Status_s* status);
    // A copy of the description, taken under Nitgen's own lock; empty before the first
    // successful open. Safe beside a running command; never touches the library.
    std::string description() const;
    bool hasDescription() const;

    // --- Steps (Algorithms 1 to 4, 7, 8, 11); each reports its failure into the status target
    // and clears ok -------------------------------------------------------------------------
    bool init();
    bool openDevice();
    bool readDeviceInfo();
    bool closeDevice();
    bool terminate();
    bool capture(vo_reader_fir* fir);
    bool packTextFir(vo_reader_fir fir);
    bool packFdx(vo_reader_fir fir);

    // An input template made from a BioFingerprint_s; it owns the unpacked text (and, on the
    // FDx road, the converted template handle) until releaseUnpacked. It points into itself:
    // build it in place and do not move it.
    struct Unpacked {
        vo_reader_input_fir input{};
        vo_reader_text_fir text{};
        vo_reader_fir fir = 0;
        std::unique_ptr<char[]> buffer;
        size_t length = 0; // bytes of the unpacked text, the NUL not counted
        Unpacked() = default;
        Unpacked(const Unpacked&) = delete;
        Unpacked& operator=(const Unpacked&) = delete;
    };
    bool unpackFingerprint(const BioFingerprint_s& fingerprint, Unpacked& out);
    void releaseUnpacked(Unpacked& unpacked);
    // The room (bytes, the NUL included) that unpacking a value needs: the "Z" header's
    // uncompressed length + 1, the "N" value's length + 1, at most kUnpackedMax + 1.
    static size_t unpackRoom(const char* codingType, const char* value, size_t length);

    // Algorithms 12: the library's capture callback; user is the device.
    static uint32_t frameCallback(const vo_reader_frame_data* data, void* user);

    // Algorithms 13: ok := false; the status target gets "%s, %s: %s" (message,
    // "driver return", the code's name) with comCode 2 and the code as retCode.
    void logDeviceError(const char* source, int line, const char* message, uint32_t code);
    // The name of a library code: the table of 88 rows, or "0x%04x" for others. buffer (at
    // least 16 characters) receives the text, which is returned.
    static const char* deviceErrorName(uint32_t code, char* buffer, size_t size);
    static std::string deviceErrorName(uint32_t code);

    // --- State, for the command protocol and tests ----------------------------------------
    int32_t counter() const { return m_counter.load(); }
    vo_reader_handle libraryHandle() const { return m_handle; }
    bool ok() const { return m_ok; }
    int32_t templateFormat() const { return m_templateFormat; }
    const vo_reader_device_info& deviceInformation() const { return m_deviceInfo; }
    vo_reader_version version() const { return m_version; }
    Exec_Status_s* statusTarget() const { return m_status; }
    FingerprintMsg* notifier() const { return m_notifier.load(); }

private:
    // A report of a library failure without touching ok (the failed close before the reopen).
    void reportDeviceError(const char* source, int line, const char* message, uint32_t code);
    // A free that failed: while ok it is the command's error (logDeviceError); after an
    // earlier error it goes to the event log only.
    void reportFreeError(const char* source, int line, const char* message, uint32_t code);
    // Frees a template or audit-data handle that the library returned (0: nothing to free).
    void freeFirHandle(vo_reader_fir& fir, int line);
    // Frees a payload that the library filled (a zeroed one: nothing to free).
    void freePayload(vo_reader_payload& payload, int line);
    // The window option of Capture and Verify: invisible, frames to frameCallback.
    vo_reader_window_option windowOption();
    // The notifier and the status target of one command (or revision query): set for the
    // scope's life and cleared on every way out of it.
    class CommandScope {
    public:
        CommandScope(Nitgen& device, FingerprintMsg* notifier, Exec_Status_s* status);
        explicit CommandScope(Nitgen& device, FingerprintMsg* notifier);
        ~CommandScope();
        CommandScope(const CommandScope&) = delete;
        CommandScope& operator=(const CommandScope&) = delete;

    private:
        Nitgen& m_device;
    };
    // Initialises the library and opens the device, into ok.
    void startDevice();
    // After a command that went well: closes the device and terminates the library, into ok.
    void finishDevice();
    // The verdict of a verification or match that went well.
    void reportVerdict(bool matched);
    // MATCH's stored templates: an array with at least one item, else a report and false.
    bool storedFingerprintsPresent(const cJSON* stored);
    // MATCH's comparison of the reference with each stored template, until one matches or
    // something fails.
    bool matchStored(const BioFingerprint_s& reference, Unpacked& referenceUnpacked,
                     const cJSON* stored);

    // 1. device information (width at 4, height at 8)
    vo_reader_device_info m_deviceInfo{};
    // 2. the current command's notifier; the frame callback sends through it
    std::atomic<FingerprintMsg*> m_notifier{nullptr};
    // 3. operation counter: names the preview files
    std::atomic<int32_t> m_counter{0};
    // 4. library handle, 0 when not initialised
    vo_reader_handle m_handle = 0;
    // 5. version
    vo_reader_version m_version{};
    // 6. template format
    const int32_t m_templateFormat;
    // 7. the outcome of the steps so far
    bool m_ok = true;
    // 8. packed template: kPackedCapacity characters and the NUL
    std::unique_ptr<char[]> m_packed;
    int32_t m_packedLength = 0;
    // 9. description "Nitgen vM.m", empty until the first successful open; written and read
    //    under m_descriptionLock
    mutable std::mutex m_descriptionLock;
    std::unique_ptr<char[]> m_description;
    // 10. status target
    Exec_Status_s* m_status = nullptr;
};
