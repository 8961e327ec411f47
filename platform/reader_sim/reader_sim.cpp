// The simulated fingerprint reader library: serves the calls of reader_api.h from a scenario
// (reader_sim_control.h), strictly: unknown handles, null pointers, wrong record lengths,
// unknown forms and unreturned resources are refused and reported on standard error; a
// scenario file's lines that it does not understand also go to the event log. This file holds
// the exported calls; what they share is in reader_sim_internal.h.
#include "platform/reader_sim/reader_api.h"
#include "platform/reader_sim/reader_sim_control.h"
#include "platform/reader_sim/reader_sim_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace vo_reader_sim_internal;

// ---- the calls -------------------------------------------------------------------------

extern "C" {

// Each successful call adds a separate Library entry with its own initialisation record, so
// several handles can be live at once. The one simulated device is shared between them through
// State::device_owner.
vo_reader_result NBioAPI_Init(vo_reader_handle* handle) {
    Call c(F_Init);
    if (!handle) {
        return c.misuse(VO_READER_E_INVALID_POINTER, "null handle address");
    }
    // The scenario's injected failure is considered only after the argument check, so a null
    // address is still reported as misuse when a failure is due. The other calls keep this order
    // too: caller mistakes first, then the injected code, then the real work.
    if (c.injecting()) {
        return c.finish(c.injected());
    }
    State& s = state();
    {
        std::lock_guard<std::mutex> lk(s.m);
        vo_reader_handle h = new_id(s, 0x4C4942); // "LIB"
        s.libs[h] = Library{};
        *handle = h;
    }
    std::fputs("simulated fingerprint reader\n", stderr);
    std::fflush(stderr);
    c.arg("handle", hex64(*handle));
    return c.finish(VO_READER_E_NONE);
}

// Ends a handle in a fixed order: give up the device, release what the handle still owns, then
// remove the Library entry. In this and the following calls, misuse and finish get lk while the
// mutex is held and are called without it once lk is unlocked; keep the two forms apart when
// moving a return.
vo_reader_result NBioAPI_Terminate(vo_reader_handle handle) {
    Call c(F_Terminate);
    c.arg("handle", hex64(handle));
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    // When library() gives null it has already settled the outcome, so the caller passes on
    // c.result() instead of finishing the call a second time.
    if (!c.library(lk, handle)) {
        return c.result();
    }
    if (c.injecting()) {
        return c.finish(lk, c.injected());
    }
    // Only the owning handle gives the device back. Terminating a second handle leaves a device
    // opened on the first one open.
    if (s.device_owner == handle) {
        s.device_owner = 0;
        c.arg("closed", "device");
    }
    // Leftovers do not make the call fail: they are counted in s.leaked and noted as misuse, and
    // the result is still 0. With two templates and one text not freed, n is 3 and the leaked
    // total rises by 3.
    int n = release_owned(s, handle);
    if (n) {
        s.leaked += n;
        note_misuse(s, "NBioAPI_Terminate: " + std::to_string(n) +
                           " resources (templates, texts, payloads, exports) were never freed");
        c.arg("leaked", n);
    }
    s.libs.erase(handle);
    return c.finish(lk, VO_READER_E_NONE);
}

// The version comes from the current scenario, not from the Library entry, so a later configure()
// changes what an existing handle reports.
vo_reader_result NBioAPI_GetVersion(vo_reader_handle handle, vo_reader_version* version) {
    Call c(F_GetVersion);
    c.arg("handle", hex64(handle));
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    if (!version) {
        return c.misuse(lk, VO_READER_E_INVALID_POINTER, "null version record");
    }
    if (c.injecting()) {
        return c.finish(lk, c.injected());
    }
    version->major = s.sc.major;
    version->minor = s.sc.minor;
    lk.unlock();
    c.arg("version", std::to_string(version->major) + "." + std::to_string(version->minor));
    return c.finish(VO_READER_E_NONE);
}

// Copies the handle's own record out under the lock, so the caller cannot see a half-written one
// while another thread is in NBioAPI_SetInitInfo. The values are those of a fresh Library until
// that call replaces them.
vo_reader_result NBioAPI_GetInitInfo(vo_reader_handle handle, uint8_t format,
                                     vo_reader_init_info* info) {
    Call c(F_GetInitInfo);
    c.arg("handle", hex64(handle));
    c.arg("format", static_cast<unsigned>(format));
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    Library* lib = c.library(lk, handle);
    if (!lib) {
        return c.result();
    }
    if (!info) {
        return c.misuse(lk, VO_READER_E_INVALID_POINTER, "null initialisation record");
    }
    if (format != VO_READER_RECORD_FORMAT_0) {
        return c.misuse(lk, VO_READER_E_UNKNOWN_FORMAT,
                        "unknown record format " + std::to_string(format));
    }
    if (c.injecting()) {
        return c.finish(lk, c.injected());
    }
    *info = lib->init;
    return c.finish(lk, VO_READER_E_NONE);
}

// Replaces the whole record or nothing: every field is checked before the store, and a refusal
// leaves the previous settings in place. The new default timeout applies to later captures and
// verifications on this handle only.
vo_reader_result NBioAPI_SetInitInfo(vo_reader_handle handle, uint8_t format,
                                     const vo_reader_init_info* info) {
    Call c(F_SetInitInfo);
    c.arg("handle", hex64(handle));
    c.arg("format", static_cast<unsigned>(format));
    // The values are logged before they are checked, so a refused record shows up in the call's
    // arguments as well. Eight 32-bit numbers take at most 80 digits, 7 commas and the terminating
    // zero, 88 bytes in all, which fits the buffer. Commas keep the list in one piece for
    // CallRecord::arg, which splits at spaces.
    if (info) {
        char v[160];
        std::snprintf(v, sizeof v, "%u,%u,%u,%u,%u,%u,%u,%u", info->structure_type,
                      info->max_fingers_per_enroll, info->samples_per_finger,
                      info->default_timeout_ms, info->enroll_image_quality,
                      info->verify_image_quality, info->identify_image_quality,
                      info->security_level);
        c.arg("values", v);
    }
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    Library* lib = c.library(lk, handle);
    if (!lib) {
        return c.result();
    }
    // The checks below read only the caller's record, so the mutex is not held for them. From here
    // on lib may no longer point to a live entry, because another thread can terminate the handle.
    lk.unlock();
    if (!info) {
        return c.misuse(VO_READER_E_INVALID_POINTER, "null initialisation record");
    }
    if (format != VO_READER_RECORD_FORMAT_0) {
        return c.misuse(VO_READER_E_UNKNOWN_FORMAT,
                        "unknown record format " + std::to_string(format));
    }
    // Values outside what a reader accepts are refused with the code that names them.
    if (info->structure_type != 0) {
        return c.misuse(VO_READER_E_STRUCTTYPE_NOT_MATCHED, "structure type not 0");
    }
    // The first field out of range decides the code: 11 fingers together with security level 0
    // gives INIT_MAXFINGER. These range refusals go through finish, not misuse, unlike the null
    // record, the format and the structure type.
    if (info->max_fingers_per_enroll < 1 || info->max_fingers_per_enroll > 10) {
        return c.finish(VO_READER_E_INIT_MAXFINGER);
    }
    if (info->samples_per_finger < 1 || info->samples_per_finger > 10) {
        return c.finish(VO_READER_E_INIT_SAMPLESPERFINGER);
    }
    // The qualities are unsigned and 0 is allowed, so the upper bound is the only test needed: 100
    // passes, 101 is refused.
    if (info->enroll_image_quality > 100) {
        return c.finish(VO_READER_E_INIT_ENROLLQUALITY);
    }
    if (info->verify_image_quality > 100) {
        return c.finish(VO_READER_E_INIT_VERIFYQUALITY);
    }
    if (info->identify_image_quality > 100) {
        return c.finish(VO_READER_E_INIT_IDENTIFYQUALITY);
    }
    if (info->security_level < 1 || info->security_level > 9) {
        return c.finish(VO_READER_E_INIT_SECURITYLEVEL);
    }
    if (c.injecting()) {
        return c.finish(c.injected());
    }
    lk.lock();
    // The entry is looked up again because the lock was released in between and the earlier
    // pointer could be stale. If the handle has gone meanwhile, nothing is stored.
    if ((lib = find_lib(s, handle)) != nullptr) {
        lib->init = *info;
    }
    return c.finish(lk, VO_READER_E_NONE);
}

// The return value is a device id and not a result code, so 0 serves both for no open device and
// for an unknown handle; the latter is also reported as misuse.
vo_reader_device_id NBioAPI_GetOpenedDeviceID(vo_reader_handle handle) {
    Call c(F_GetOpenedDeviceID);
    c.arg("handle", hex64(handle));
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!find_lib(s, handle)) {
        lk.unlock();
        return static_cast<vo_reader_device_id>(
            c.misuse(0, "unknown library handle " + hex64(handle)));
    }
    if (c.injecting()) {
        lk.unlock();
        // An injected value is cut to the 16 bits of a device id before it is finished, so the
        // value passed to finish is the one the caller gets: 0x10203 would come back as 0x0203.
        return static_cast<vo_reader_device_id>(c.finish(c.injected() & 0xFFFF));
    }
    // A device that is open on another library handle counts as not open here.
    vo_reader_device_id id = s.device_owner == handle ? VO_READER_SIM_DEVICE_ID : 0;
    lk.unlock();
    return static_cast<vo_reader_device_id>(c.finish(id));
}

// Takes the single device for this handle by writing device_owner, which is 0 while the device is
// free. Ownership lasts until NBioAPI_CloseDevice or NBioAPI_Terminate on the same handle, or a
// reset().
vo_reader_result NBioAPI_OpenDevice(vo_reader_handle handle, vo_reader_device_id device_id) {
    Call c(F_OpenDevice);
    c.arg("handle", hex64(handle));
    c.arg("device", device_id);
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    // Opening accepts 255 only, even though the open device answers with 0x0201 (513). Passing 513
    // here is refused as an invalid id.
    if (device_id != VO_READER_DEVICE_AUTO) {
        return c.misuse(lk, VO_READER_E_INVALID_DEVICE_ID,
                        "device id " + std::to_string(device_id) + " (only 255 is known)");
    }
    // This test comes before the injected failure and the scenario's presence flag, so a second
    // open is reported as misuse whatever the scenario says. It also applies to the owner itself:
    // opening is not counted or nested.
    if (s.device_owner != 0) {
        bool mine = s.device_owner == handle;
        return c.misuse(lk, VO_READER_E_DEVICE_ALREADY_OPENED,
                        mine ? "the device is already open"
                             : "the device is open on another handle");
    }
    if (c.injecting()) {
        return c.finish(lk, c.injected());
    }
    // A missing reader is an ordinary failure of the scenario, not a mistake of the caller, hence
    // finish. The device stays free, so a later attempt can succeed once the scenario has a reader
    // present.
    if (!s.sc.present) {
        return c.finish(lk, VO_READER_E_DEVICE_OPEN_FAIL);
    }
    s.device_owner = handle;
    return c.finish(lk, VO_READER_E_NONE);
}

// Closing needs the id that NBioAPI_GetOpenedDeviceID gave, not the one used for opening: after an
// open with 255, a close with 513 succeeds and a close with 255 gives WRONG_DEVICE_ID.
vo_reader_result NBioAPI_CloseDevice(vo_reader_handle handle, vo_reader_device_id device_id) {
    Call c(F_CloseDevice);
    c.arg("handle", hex64(handle));
    c.arg("device", device_id);
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    if (s.device_owner != handle) {
        return c.misuse(lk, VO_READER_E_DEVICE_NOT_OPENED, "no device is open on this handle");
    }
    if (device_id != VO_READER_SIM_DEVICE_ID) {
        return c.misuse(lk, VO_READER_E_WRONG_DEVICE_ID,
                        "device id " + std::to_string(device_id) + " is not the open device's " +
                            std::to_string(VO_READER_SIM_DEVICE_ID));
    }
    // An injected failure returns before device_owner is cleared, so the device is still open
    // afterwards and can be closed again.
    if (c.injecting()) {
        return c.finish(lk, c.injected());
    }
    s.device_owner = 0;
    return c.finish(lk, VO_READER_E_NONE);
}

// The device is named by 255 here, as in NBioAPI_OpenDevice, although the call needs it to be open
// already. The image size comes from the scenario; brightness, contrast and gain are fixed.
vo_reader_result NBioAPI_GetDeviceInfo(vo_reader_handle handle, vo_reader_device_id device_id,
                                       uint8_t format, vo_reader_device_info* info) {
    Call c(F_GetDeviceInfo);
    c.arg("handle", hex64(handle));
    c.arg("device", device_id);
    c.arg("format", static_cast<unsigned>(format));
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    lk.unlock();
    if (!info) {
        return c.misuse(VO_READER_E_INVALID_POINTER, "null device information record");
    }
    if (device_id != VO_READER_DEVICE_AUTO) {
        return c.misuse(VO_READER_E_INVALID_DEVICE_ID,
                        "device id " + std::to_string(device_id) + " (only 255 is known)");
    }
    if (format != VO_READER_RECORD_FORMAT_0) {
        return c.misuse(VO_READER_E_UNKNOWN_FORMAT,
                        "unknown record format " + std::to_string(format));
    }
    // Ownership is read only after locking again, so a close or terminate by another thread during
    // the checks above is noticed: both set device_owner to 0 and the call then gives
    // DEVICE_NOT_OPENED.
    lk.lock();
    if (s.device_owner != handle) {
        return c.misuse(lk, VO_READER_E_DEVICE_NOT_OPENED, "no device is open on this handle");
    }
    if (c.injecting()) {
        return c.finish(lk, c.injected());
    }
    *info = vo_reader_device_info{};
    info->image_width = s.sc.width;
    info->image_height = s.sc.height;
    info->brightness = 50;
    info->contrast = 50;
    info->gain = 100;
    lk.unlock();
    c.arg("width", info->image_width);
    c.arg("height", info->image_height);
    return c.finish(VO_READER_E_NONE);
}

// Takes what it needs from the shared state under the lock, lets capture_live wait for the finger,
// then registers a template for it. NBioAPI_Verify follows the same path but compares the finger
// instead of handing out a template.
vo_reader_result NBioAPI_Capture(vo_reader_handle handle, uint8_t purpose, vo_reader_fir* fir,
                                 int32_t timeout_ms, vo_reader_fir* audit,
                                 const vo_reader_window_option* option) {
    Call c(F_Capture);
    c.arg("handle", hex64(handle));
    c.arg("purpose", static_cast<unsigned>(purpose));
    c.arg("timeout", timeout_ms);
    c.arg("audit", audit ? "set" : "null");
    std::string what;
    // The option is examined before the handle, but the verdict is only kept in bad and what and
    // passed to capture_live. An unknown handle, a null fir or a wrong purpose is therefore
    // reported ahead of a faulty option.
    uint32_t bad = check_option(c, option, what);
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    Library* lib = c.library(lk, handle);
    if (!lib) {
        return c.result();
    }
    // Any timeout that is not positive selects the handle's default: with a default of 10000, both
    // 0 and -1 wait 10000 ms, while 500 waits 500 ms.
    uint32_t timeout =
        timeout_ms > 0 ? static_cast<uint32_t>(timeout_ms) : lib->init.default_timeout_ms;
    bool open = s.device_owner == handle;
    // The scenario is copied because the capture goes on without the lock. A configure() during
    // the wait does not change the body length or repetitive flag of the template made at the end.
    Scenario sc = s.sc;
    lk.unlock();
    if (!fir) {
        return c.misuse(VO_READER_E_INVALID_POINTER, "null template handle address");
    }
    // The purpose is only checked to lie in 1 to 6; 0 and 7 are refused. It is not stored in the
    // template.
    if (purpose < VO_READER_PURPOSE_VERIFY || purpose > VO_READER_PURPOSE_AUDIT) {
        return c.misuse(VO_READER_E_INVALID_TYPE, "unknown purpose " + std::to_string(purpose));
    }
    std::string finger;
    uint32_t rc = 0;
    // On failure rc is already the call's final result and is returned as it is. On success lk is
    // held again, which the code below relies on: it changes the shared tables and then unlocks.
    if (!capture_live(c, lk, handle, bad, what, open, sc, option, timeout, finger, rc)) {
        return rc;
    }
    // The serial is drawn from the shared counter, so this must stay under the lock. The audit
    // entry is built from the same t and thus carries the same finger and serial as the template.
    Template t{finger, take_serial(s), sc.repetitive, sc.template_chars};
    vo_reader_fir h = new_id(s, 0x464952); // "FIR"
    // The handle is recorded as owner, and later calls refuse the template on any other library
    // handle. The caller must return it with NBioAPI_FreeFIRHandle.
    s.firs[h] = Fir{handle, false, t};
    *fir = h;
    std::string audit_text = add_audit(s, handle, t, audit);
    lk.unlock();
    c.arg("fir", hex64(h));
    c.arg("audit_out", audit_text);
    c.arg("finger", t.finger);
    c.arg("serial", t.serial);
    return c.finish(VO_READER_E_NONE);
}

// Compares the live finger with a stored template by finger name only; serials and body lengths
// play no part. A finger that does not match is still a successful call, with *result 0.
vo_reader_result NBioAPI_Verify(vo_reader_handle handle, const vo_reader_input_fir* stored,
                                vo_reader_bool* result, vo_reader_payload* payload,
                                int32_t timeout_ms, vo_reader_fir* audit,
                                const vo_reader_window_option* option) {
    Call c(F_Verify);
    c.arg("handle", hex64(handle));
    c.arg("form", stored ? std::to_string(stored->form) : std::string("null"));
    c.arg("timeout", timeout_ms);
    c.arg("payload", payload ? "set" : "null");
    c.arg("audit", audit ? "set" : "null");
    std::string what;
    uint32_t bad = check_option(c, option, what);
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    Library* lib = c.library(lk, handle);
    if (!lib) {
        return c.result();
    }
    uint32_t timeout =
        timeout_ms > 0 ? static_cast<uint32_t>(timeout_ms) : lib->init.default_timeout_ms;
    bool open = s.device_owner == handle;
    Scenario sc = s.sc;
    Template t;
    std::string in_what;
    // The stored template is resolved into the copy t before the wait, so freeing its handle on
    // another thread during the capture does not affect the comparison. The outcome is kept until
    // the result address has been checked.
    uint32_t in_code = resolve_input(s, handle, stored, t, in_what);
    lk.unlock();
    if (!result) {
        return c.misuse(VO_READER_E_INVALID_POINTER, "null result address");
    }
    *result = 0;
    if (in_code) {
        // resolve_input tells two kinds of failure apart: with a description the caller made a
        // mistake and it is noted as misuse; without one it is a plain result code.
        return in_what.empty() ? c.finish(in_code) : c.misuse(in_code, in_what);
    }
    std::string finger;
    uint32_t rc = 0;
    if (!capture_live(c, lk, handle, bad, what, open, sc, option, timeout, finger, rc)) {
        return rc;
    }
    *result = finger == t.finger ? 1 : 0;
    // The payload is taken from the stored template and is handled whether or not the finger
    // matched. The lock regained by capture_live is still held here.
    if (payload) {
        fill_payload(s, handle, payload, t);
    }
    // take_serial runs as an argument even when audit is null, so each successful verification
    // uses up a serial. Tests that expect particular serials have to count it.
    std::string audit_text = add_audit(
        s, handle, Template{finger, take_serial(s), sc.repetitive, sc.template_chars}, audit);
    lk.unlock();
    c.arg("result", *result);
    c.arg("audit_out", audit_text);
    return c.finish(VO_READER_E_NONE);
}

// Compares two given templates without the device, so none has to be open. As in NBioAPI_Verify
// only the finger decides: captures of one finger with serials 7 and 8 match.
vo_reader_result NBioAPI_VerifyMatch(vo_reader_handle handle, const vo_reader_input_fir* processed,
                                     const vo_reader_input_fir* stored, vo_reader_bool* result,
                                     vo_reader_payload* payload) {
    Call c(F_VerifyMatch);
    c.arg("handle", hex64(handle));
    c.arg("form", processed ? std::to_string(processed->form) : std::string("null"));
    c.arg("stored_form", stored ? std::to_string(stored->form) : std::string("null"));
    c.arg("payload", payload ? "set" : "null");
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    Template a, b;
    std::string wa, wb;
    uint32_t ca = resolve_input(s, handle, processed, a, wa);
    // The second template is looked at only if the first one resolved, so with two bad inputs the
    // first one's code is returned and one misuse is noted.
    uint32_t cb = ca ? 0 : resolve_input(s, handle, stored, b, wb);
    lk.unlock();
    if (!result) {
        return c.misuse(VO_READER_E_INVALID_POINTER, "null result address");
    }
    *result = 0;
    if (ca) {
        return wa.empty() ? c.finish(ca) : c.misuse(ca, wa);
    }
    if (cb) {
        return wb.empty() ? c.finish(cb) : c.misuse(cb, wb);
    }
    if (c.injecting()) {
        return c.finish(c.injected());
    }
    *result = a.finger == b.finger ? 1 : 0;
    // The lock was given up after resolving and is taken again just for the payload, which is made
    // from the stored template b, not from the processed one.
    if (payload) {
        lk.lock();
        fill_payload(s, handle, payload, b);
        lk.unlock();
    }
    c.arg("result", *result);
    return c.finish(VO_READER_E_NONE);
}

// Hands out a text in memory of the library and registers it by its address; that address is how
// NBioAPI_FreeTextFIR recognises it. The template handle stays valid and must be freed separately.
vo_reader_result NBioAPI_GetExtendedTextFIRFromHandle(vo_reader_handle handle, vo_reader_fir fir,
                                                      vo_reader_text_fir* text,
                                                      vo_reader_bool is_wide,
                                                      uint32_t text_format) {
    Call c(F_GetExtendedTextFIRFromHandle);
    c.arg("handle", hex64(handle));
    c.arg("fir", hex64(fir));
    c.arg("wide", is_wide);
    c.arg("format", text_format);
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    auto it = s.firs.find(fir);
    // A handle that belongs to another library handle is treated exactly like an unknown one.
    if (it == s.firs.end() || it->second.owner != handle) {
        return c.misuse(lk, VO_READER_E_INVALID_HANDLE, "unknown template handle " + hex64(fir));
    }
    if (it->second.audit) {
        return c.misuse(lk, VO_READER_E_INVALID_TYPE, "audit-data handle has no template text");
    }
    // The template is copied because the iterator may not be used after unlocking: another thread
    // could free the handle and erase the entry.
    Template t = it->second.t;
    lk.unlock();
    if (!text) {
        return c.misuse(VO_READER_E_INVALID_POINTER, "null text template");
    }
    if (is_wide != VO_READER_TEXT_NARROW) {
        return c.misuse(VO_READER_E_INVALID_TYPE, "wide text templates are not supported");
    }
    if (text_format != VO_READER_TEXT_FORMAT_EXTENDED) {
        return c.misuse(VO_READER_E_UNKNOWN_FORMAT,
                        "unknown text format " + std::to_string(text_format));
    }
    if (c.injecting()) {
        return c.finish(c.injected());
    }
    std::string s_text = make_text(t);
    auto* p = reinterpret_cast<char*>(dup_bytes(s_text.data(), s_text.size()));
    // Nothing has been registered or written to the caller's record at this point, so a failed
    // allocation needs no clean-up.
    if (!p) {
        return c.finish(VO_READER_E_FUNCTION_FAIL);
    }
    lk.lock();
    s.texts[p] = Owned{handle, p};
    lk.unlock();
    text->is_wide = VO_READER_TEXT_NARROW;
    text->text = p;
    c.arg("length", s_text.size());
    return c.finish(VO_READER_E_NONE);
}

// Frees only texts that NBioAPI_GetExtendedTextFIRFromHandle registered for this handle. A text
// the caller filled in itself is refused, since its address is not in s.texts.
vo_reader_result NBioAPI_FreeTextFIR(vo_reader_handle handle, vo_reader_text_fir* text) {
    Call c(F_FreeTextFIR);
    c.arg("handle", hex64(handle));
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    if (!text) {
        return c.misuse(lk, VO_READER_E_INVALID_POINTER, "null text template");
    }
    auto it = s.texts.find(text->text);
    if (!text->text || it == s.texts.end() || it->second.owner != handle) {
        return c.misuse(lk, VO_READER_E_INVALID_HANDLE,
                        "text template not from this library handle");
    }
    // With an injected failure the text remains registered and its memory valid, so it still has
    // to be freed or it counts as leaked at termination.
    if (c.injecting()) {
        return c.finish(lk, c.injected());
    }
    std::free(it->second.memory);
    s.texts.erase(it);
    lk.unlock();
    // The pointer is cleared so that freeing the same record twice is refused as misuse instead of
    // reaching std::free again.
    text->text = nullptr;
    return c.finish(VO_READER_E_NONE);
}

// Serves templates and audit data alike, because both live in s.firs and differ only in the audit
// flag; the log names which kind was freed.
vo_reader_result NBioAPI_FreeFIRHandle(vo_reader_handle handle, vo_reader_fir fir) {
    Call c(F_FreeFIRHandle);
    c.arg("handle", hex64(handle));
    c.arg("fir", hex64(fir));
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    auto it = s.firs.find(fir);
    if (it == s.firs.end() || it->second.owner != handle) {
        return c.misuse(lk, VO_READER_E_INVALID_HANDLE, "unknown template handle " + hex64(fir));
    }
    if (c.injecting()) {
        return c.finish(lk, c.injected());
    }
    c.arg("kind", it->second.audit ? "audit" : "template");
    s.firs.erase(it);
    return c.finish(lk, VO_READER_E_NONE);
}

// The payload is recognised by its data address. A record that is still zeroed is refused with its
// own message, so callers should free only payloads that were filled.
vo_reader_result NBioAPI_FreePayload(vo_reader_handle handle, vo_reader_payload* payload) {
    Call c(F_FreePayload);
    c.arg("handle", hex64(handle));
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    if (!payload) {
        return c.misuse(lk, VO_READER_E_INVALID_POINTER, "null payload");
    }
    auto it = s.payloads.find(payload->data);
    if (!payload->data || it == s.payloads.end() || it->second.owner != handle) {
        return c.misuse(lk, VO_READER_E_INVALID_HANDLE,
                        payload->data ? "payload not from this library handle"
                                      : "payload was never filled");
    }
    if (c.injecting()) {
        return c.finish(lk, c.injected());
    }
    std::free(it->second.memory);
    s.payloads.erase(it);
    lk.unlock();
    *payload = vo_reader_payload{};
    return c.finish(VO_READER_E_NONE);
}

// Builds an export of one template from two allocations, the record and its bytes. Only the record
// is registered in s.exports; the bytes are reached through it when NBioAPI_FreeExportData
// releases both.
vo_reader_result NBioAPI_NBioBSPToFDx(vo_reader_handle handle, const vo_reader_input_fir* fir,
                                      vo_reader_export_data* export_data, uint32_t fdx_format) {
    Call c(F_NBioBSPToFDx);
    c.arg("handle", hex64(handle));
    c.arg("form", fir ? std::to_string(fir->form) : std::string("null"));
    c.arg("format", fdx_format);
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    Template t;
    std::string what;
    uint32_t code = resolve_input(s, handle, fir, t, what);
    lk.unlock();
    if (code) {
        return what.empty() ? c.finish(code) : c.misuse(code, what);
    }
    if (!export_data) {
        return c.misuse(VO_READER_E_INVALID_POINTER, "null export record");
    }
    if (fdx_format != VO_READER_FDX_FORMAT_COMPACT && fdx_format != VO_READER_FDX_FORMAT_EXTENDED) {
        return c.finish(VO_READER_E_UNKNOWN_FORMAT);
    }
    if (c.injecting()) {
        return c.finish(c.injected());
    }
    std::vector<uint8_t> bytes = make_fdx(t, fdx_format);
    auto* rec =
        static_cast<vo_reader_fdx_template*>(std::calloc(1, sizeof(vo_reader_fdx_template)));
    uint8_t* data = dup_bytes(bytes.data(), bytes.size());
    // Either allocation may have failed. std::free accepts null, so both can be released without
    // finding out which one it was.
    if (!rec || !data) {
        std::free(rec);
        std::free(data);
        return c.finish(VO_READER_E_FUNCTION_FAIL);
    }
    rec->length = static_cast<uint32_t>(bytes.size());
    rec->data = data;
    lk.lock();
    s.exports[rec] = Owned{handle, rec};
    lk.unlock();
    // The caller's record is filled only at the end, so on every failure path it keeps its former
    // contents.
    export_data->format = fdx_format;
    export_data->template_count = 1;
    export_data->templates = rec;
    c.arg("length", bytes.size());
    return c.finish(VO_READER_E_NONE);
}

// The reverse of NBioAPI_NBioBSPToFDx: parses the bytes in the given format and registers the
// outcome as an ordinary template. The caller's data is only needed during the call.
vo_reader_result NBioAPI_FDxToNBioBSP(vo_reader_handle handle, const uint8_t* data, uint32_t length,
                                      uint32_t fdx_format, uint8_t purpose, vo_reader_fir* fir) {
    Call c(F_FDxToNBioBSP);
    c.arg("handle", hex64(handle));
    c.arg("length", length);
    c.arg("format", fdx_format);
    c.arg("purpose", static_cast<unsigned>(purpose));
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    lk.unlock();
    if (!data || !fir) {
        return c.misuse(VO_READER_E_INVALID_POINTER,
                        !data ? "null data" : "null template handle address");
    }
    if (purpose < VO_READER_PURPOSE_VERIFY || purpose > VO_READER_PURPOSE_AUDIT) {
        return c.misuse(VO_READER_E_INVALID_TYPE, "unknown purpose " + std::to_string(purpose));
    }
    if (fdx_format != VO_READER_FDX_FORMAT_COMPACT && fdx_format != VO_READER_FDX_FORMAT_EXTENDED) {
        return c.finish(VO_READER_E_UNKNOWN_FORMAT);
    }
    Template t;
    // Bytes that do not parse are an expected outcome, returned as INVALID_TEMPLATE without a
    // misuse note, like an unknown exchange format above.
    if (!parse_fdx(data, length, fdx_format, t)) {
        return c.finish(VO_READER_E_INVALID_TEMPLATE);
    }
    if (c.injecting()) {
        return c.finish(c.injected());
    }
    lk.lock();
    // The handle may have been terminated while the bytes were parsed without the lock.
    // Registering a template then would leave an entry whose owner no longer exists and that no
    // call could free.
    if (!find_lib(s, handle)) {
        return c.misuse(lk, VO_READER_E_INVALID_HANDLE,
                        "library handle terminated during the call");
    }
    vo_reader_fir h = new_id(s, 0x464952);
    s.firs[h] = Fir{handle, false, t};
    lk.unlock();
    *fir = h;
    c.arg("fir", hex64(h));
    return c.finish(VO_READER_E_NONE);
}

vo_reader_result NBioAPI_FreeExportData(vo_reader_handle handle,
                                        vo_reader_export_data* export_data) {
    Call c(F_FreeExportData);
    c.arg("handle", hex64(handle));
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!c.library(lk, handle)) {
        return c.result();
    }
    if (!export_data) {
        return c.misuse(lk, VO_READER_E_INVALID_POINTER, "null export record");
    }
    auto it = s.exports.find(export_data->templates);
    if (!export_data->templates || it == s.exports.end() || it->second.owner != handle) {
        return c.misuse(lk, VO_READER_E_INVALID_HANDLE, "export data not from this library handle");
    }
    if (c.injecting()) {
        return c.finish(lk, c.injected());
    }
    auto* rec = static_cast<vo_reader_fdx_template*>(it->second.memory);
    // The data pointer lies inside the record, so the bytes must go before the record does.
    std::free(rec->data);
    std::free(rec);
    s.exports.erase(it);
    lk.unlock();
    *export_data = vo_reader_export_data{};
    return c.finish(VO_READER_E_NONE);
}

} // extern "C"

// ---- control ---------------------------------------------------------------------------

namespace vo_reader_sim {

// Finds a value in a line of key=value words separated by single spaces. For "timeout=500
// audit=null" and key "audit", the first word ends at 11, 12 characters are dropped, and the
// second word gives "null". The first match wins, and only the first '=' splits, so "a=b=c" gives
// "b=c". An absent key and an empty value both return an empty string.
std::string CallRecord::arg(std::string_view key) const {
    std::string_view a = args;
    while (!a.empty()) {
        size_t sp = a.find(' ');
        std::string_view tok = a.substr(0, sp);
        a.remove_prefix(sp == std::string_view::npos ? a.size() : sp + 1);
        size_t eq = tok.find('=');
        if (eq != std::string_view::npos && tok.substr(0, eq) == key) {
            return std::string(tok.substr(eq + 1));
        }
    }
    return "";
}

// Parses into a local scenario first, so a text that is refused leaves the running scenario and
// counters untouched. Open handles, closed gates and the call log survive a change of scenario;
// use reset() for a fresh start.
bool configure(std::string_view scenario, std::string* error) {
    Scenario sc;
    if (!parse_scenario(scenario, sc, true, error)) {
        return false;
    }
    State& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    s.sc = std::move(sc);
    s.configured = true;
    // Without a serial in the scenario the counter runs on from where it was, so serials do not
    // restart with each configure().
    if (s.sc.serial_set) {
        s.next_serial = s.sc.serial;
    }
    // Calls are counted afresh for the new scenario, and whoever waits on gate_cv is woken to look
    // at the changed state.
    std::fill(std::begin(s.call_count), std::end(s.call_count), 0);
    s.gate_cv.notify_all();
    return true;
}

// Puts the shared state back to its start: afterwards earlier library handles are unknown, all
// gates are open, and the log, misuse notes and counters are empty.
void reset() {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    // Owned resources are released before the tables and the leak counter are cleared; they are
    // not added to s.leaked as they would be at termination.
    release_owned(s, 0);
    s.libs.clear();
    s.device_owner = 0;
    s.sc = Scenario{};
    s.configured = false;
    s.file_known = false;
    s.next_serial = 0;
    s.leaked = 0;
    std::fill(std::begin(s.call_count), std::end(s.call_count), 0);
    std::fill(std::begin(s.gate_closed), std::end(s.gate_closed), false);
    s.calls.clear();
    s.misuse.clear();
    g_concurrent.store(0);
    g_frames.store(0);
    s.gate_cv.notify_all();
}

// Returns a copy made under the lock, so the caller can walk it while other threads keep adding
// calls.
std::vector<CallRecord> calls() {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    return std::vector<CallRecord>(s.calls.begin(), s.calls.end());
}

// Takes the lock only inside calls() and builds the text from that copy. It must not be called
// with the state's mutex held, because std::mutex cannot be locked twice by one thread.
std::string call_log() {
    std::string out;
    for (const CallRecord& r : calls()) {
        out += r.line;
        out += '\n';
    }
    return out;
}

void clear_calls() {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    s.calls.clear();
}

// Takes all counts under one lock, so they belong to the same moment. Everything but leaked
// describes what is held now; leaked is the running total from NBioAPI_Terminate since the last
// reset().
Resources resources() {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    Resources r;
    r.libraries = static_cast<int>(s.libs.size());
    r.devices = s.device_owner ? 1 : 0;
    for (const auto& [h, f] : s.firs) {
        (f.audit ? r.audits : r.templates)++;
    }
    r.texts = static_cast<int>(s.texts.size());
    r.payloads = static_cast<int>(s.payloads.size());
    r.exports = static_cast<int>(s.exports.size());
    r.leaked = s.leaked;
    return r;
}

int outstanding() {
    return resources().transient();
}

// The notes pile up until reset(); neither clear_calls() nor configure() removes them.
std::vector<std::string> misuse() {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    return s.misuse;
}

int concurrent_entries() {
    return g_concurrent.load();
}

// Together with wait_at_gate() and open_gate() this lets a test hold a call at a known point:
// close the gate, start the call on another thread, wait until it has arrived, then open the gate.
// A name that fn_index does not know is ignored.
void close_gate(std::string_view function) {
    int f = fn_index(function);
    if (f < 0) {
        return;
    }
    State& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    s.gate_closed[f] = true;
}

void open_gate(std::string_view function) {
    int f = fn_index(function);
    if (f < 0) {
        return;
    }
    State& s = state();
    std::lock_guard<std::mutex> lk(s.m);
    s.gate_closed[f] = false;
    // Without this wake-up a call already waiting at the gate would not notice that it is open.
    s.gate_cv.notify_all();
}

// Returns true as soon as at least one call is waiting at the gate, at once if one is there
// already, and false after the timeout or for an unknown name. The wait releases the mutex, which
// lets the other call get as far as the gate.
bool wait_at_gate(std::string_view function, int timeout_ms) {
    int f = fn_index(function);
    if (f < 0) {
        return false;
    }
    State& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    return s.gate_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                              [&] { return s.gate_waiting[f] > 0; });
}

uint64_t frames_delivered() {
    return g_frames.load();
}

// Builds a template text without a library handle, using the same make_text as
// NBioAPI_GetExtendedTextFIRFromHandle. Nothing is registered, so it does not appear in
// resources() and must not be given to NBioAPI_FreeTextFIR. A body length outside kMinBody to
// kMaxBody is moved to the nearer limit, not refused.
std::string make_template(std::string_view finger, uint64_t serial, size_t body_chars,
                          bool repetitive) {
    Template t{std::string(finger), serial, repetitive, std::clamp(body_chars, kMinBody, kMaxBody)};
    return make_text(t);
}

// Either output may be null if it is not wanted, and both are left alone when the text does not
// parse.
bool parse_template(std::string_view text, std::string* finger, uint64_t* serial) {
    Template t;
    if (!parse_text(text, t)) {
        return false;
    }
    if (finger) {
        *finger = t.finger;
    }
    if (serial) {
        *serial = t.serial;
    }
    return true;
}

const char* code_name(uint32_t code) {
    return name_of(code);
}

} // namespace vo_reader_sim
