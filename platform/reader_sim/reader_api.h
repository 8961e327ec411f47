/*
 * C interface of a fingerprint reader library: the 19 calls the fingerprint agent makes, the
 * records it exchanges with them and the library's result codes.
 *
 * libvo_reader_sim.so (platform/reader_sim) is our simulator of such a library; a real reader
 * library that offers this same C interface can be linked in its place (CMake cache variable
 * VO_READER_LIBRARY).
 *
 * Layout: x86-64, little-endian, C linkage, fixed-width types. Every record's size and every
 * offset the agent relies on is checked below; fields that are not named are zero.
 *
 * Results: every call returns VO_READER_E_NONE (0) on success or one of the codes below,
 * except NBioAPI_GetOpenedDeviceID, which returns the id of the open device (0: none).
 */
#ifndef VO_READER_API_H
#define VO_READER_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VO_READER_API __attribute__((visibility("default")))
#else
#define VO_READER_API
#endif

/* ---- scalar types ---------------------------------------------------------------------- */

typedef uint32_t vo_reader_result; /* 0 or one of VO_READER_E_* */
typedef uint64_t vo_reader_handle; /* library handle from NBioAPI_Init; never 0 when valid */
typedef uint64_t vo_reader_fir;    /* template (or audit-data) handle; never 0 when valid */
typedef uint16_t vo_reader_device_id;
typedef int32_t vo_reader_bool; /* 32-bit boolean: 0 false, anything else true */

/* ---- result codes ---------------------------------------------------------------------- */
/* Six blocks; within a block the codes run up by one from the block's first code.
 * X(name, value): the agent shows code 0 as "NO ERROR" and every other code by its name. */
#define VO_READER_RESULT_CODES(X)                                                                  \
    X(NONE, 0x0000)                                                                                \
    X(INVALID_HANDLE, 0x0001)                                                                      \
    X(INVALID_POINTER, 0x0002)                                                                     \
    X(INVALID_TYPE, 0x0003)                                                                        \
    X(FUNCTION_FAIL, 0x0004)                                                                       \
    X(STRUCTTYPE_NOT_MATCHED, 0x0005)                                                              \
    X(ALREADY_PROCESSED, 0x0006)                                                                   \
    X(EXTRACTION_OPEN_FAIL, 0x0007)                                                                \
    X(VERIFICATION_OPEN_FAIL, 0x0008)                                                              \
    X(DATA_PROCESS_FAIL, 0x0009)                                                                   \
    X(MUST_BE_PROCESSED_DATA, 0x000A)                                                              \
    X(INTERNAL_CHECKSUM_FAIL, 0x000B)                                                              \
    X(ENCRYPTED_DATA_ERROR, 0x000C)                                                                \
    X(UNKNOWN_FORMAT, 0x000D)                                                                      \
    X(UNKNOWN_VERSION, 0x000E)                                                                     \
    X(VALIDITY_FAIL, 0x000F)                                                                       \
    X(INIT_MAXFINGER, 0x0010)                                                                      \
    X(INIT_SAMPLESPERFINGER, 0x0011)                                                               \
    X(INIT_ENROLLQUALITY, 0x0012)                                                                  \
    X(INIT_VERIFYQUALITY, 0x0013)                                                                  \
    X(INIT_IDENTIFYQUALITY, 0x0014)                                                                \
    X(INIT_SECURITYLEVEL, 0x0015)                                                                  \
    X(INVALID_MINSIZE, 0x0016)                                                                     \
    X(INVALID_TEMPLATE, 0x0017)                                                                    \
    X(EXPIRED_VERSION, 0x0018)                                                                     \
    X(INVALID_SAMPLESPERFINGER, 0x0019)                                                            \
    X(UNKNOWN_INPUTFORMAT, 0x001A)                                                                 \
    X(INIT_ENROLLSECURITYLEVEL, 0x001B)                                                            \
    X(INIT_NECESSARYENROLLNUM, 0x001C)                                                             \
    X(INIT_RESERVED1, 0x001D)                                                                      \
    X(INIT_RESERVED2, 0x001E)                                                                      \
    X(INIT_RESERVED3, 0x001F)                                                                      \
    X(INIT_RESERVED4, 0x0020)                                                                      \
    X(INIT_RESERVED5, 0x0021)                                                                      \
    X(INIT_RESERVED6, 0x0022)                                                                      \
    X(INIT_RESERVED7, 0x0023)                                                                      \
    X(BASE_DEVICE, 0x0100)                                                                         \
    X(DEVICE_OPEN_FAIL, 0x0101)                                                                    \
    X(INVALID_DEVICE_ID, 0x0102)                                                                   \
    X(WRONG_DEVICE_ID, 0x0103)                                                                     \
    X(DEVICE_ALREADY_OPENED, 0x0104)                                                               \
    X(DEVICE_NOT_OPENED, 0x0105)                                                                   \
    X(DEVICE_BRIGHTNESS, 0x0106)                                                                   \
    X(DEVICE_CONTRAST, 0x0107)                                                                     \
    X(DEVICE_GAIN, 0x0108)                                                                         \
    X(LOWVERSION_DRIVER, 0x0109)                                                                   \
    X(DEVICE_INIT_FAIL, 0x010A)                                                                    \
    X(DEVICE_LOST_DEVICE, 0x010B)                                                                  \
    X(BASE_UI, 0x0200)                                                                             \
    X(USER_CANCEL, 0x0201)                                                                         \
    X(USER_BACK, 0x0202)                                                                           \
    X(CAPTURE_TIMEOUT, 0x0203)                                                                     \
    X(CAPTURE_FAKE_SUSPICIOUS, 0x0204)                                                             \
    X(ENROLL_EVENT_PLACE, 0x0205)                                                                  \
    X(ENROLL_EVENT_HOLD, 0x0206)                                                                   \
    X(ENROLL_EVENT_REMOVE, 0x0207)                                                                 \
    X(ENROLL_EVENT_PLACE_AGAIN, 0x0208)                                                            \
    X(ENROLL_EVENT_EXTRACT, 0x0209)                                                                \
    X(ENROLL_EVENT_MATCH_FAILED, 0x020A)                                                           \
    X(BASE_NSEARCH, 0x0300)                                                                        \
    X(INIT_MAXCANDIDATE, 0x0301)                                                                   \
    X(NSEARCH_OPEN_FAIL, 0x0302)                                                                   \
    X(NSEARCH_INIT_FAIL, 0x0303)                                                                   \
    X(NSEARCH_MEM_OVERFLOW, 0x0304)                                                                \
    X(NSEARCH_SAVE_DB, 0x0305)                                                                     \
    X(NSEARCH_LOAD_DB, 0x0306)                                                                     \
    X(NSEARCH_INVALD_TEMPLATE, 0x0307)                                                             \
    X(NSEARCH_OVER_LIMIT, 0x0308)                                                                  \
    X(NSEARCH_IDENTIFY_FAIL, 0x0309)                                                               \
    X(NSEARCH_DB_DAMAGED, 0x030A)                                                                  \
    X(NSEARCH_DB_EMPTY, 0x030B)                                                                    \
    X(NSEARCH_BUSY, 0x030C)                                                                        \
    X(NSEARCH_DUPLICATED_ID, 0x030D)                                                               \
    X(NSEARCH_INVALID_ID, 0x030E)                                                                  \
    X(BASE_IMGCONV, 0x0400)                                                                        \
    X(IMGCONV_INVALID_PARAM, 0x0401)                                                               \
    X(IMGCONV_MEMALLOC_FAIL, 0x0402)                                                               \
    X(IMGCONV_FILEOPEN_FAIL, 0x0403)                                                               \
    X(IMGCONV_FILEWRITE_FAIL, 0x0404)                                                              \
    X(BASE_INDEXSEARCH, 0x0500)                                                                    \
    X(INIT_PRESEARCHRATE, 0x0501)                                                                  \
    X(INDEXSEARCH_INIT_FAIL, 0x0502)                                                               \
    X(INDEXSEARCH_SAVE_DB, 0x0503)                                                                 \
    X(INDEXSEARCH_LOAD_DB, 0x0504)                                                                 \
    X(INDEXSEARCH_UNKNOWN_VER, 0x0505)                                                             \
    X(INDEXSEARCH_IDENTIFY_FAIL, 0x0506)                                                           \
    X(INDEXSEARCH_DUPLICATED_ID, 0x0507)                                                           \
    X(INDEXSEARCH_IDENTIFY_STOP, 0x0508)

enum vo_reader_result_code {
#define VO_READER_RESULT_ENUM_ROW(name, value) VO_READER_E_##name = value,
    VO_READER_RESULT_CODES(VO_READER_RESULT_ENUM_ROW)
#undef VO_READER_RESULT_ENUM_ROW
};

/* Number of rows of VO_READER_RESULT_CODES. */
#define VO_READER_RESULT_CODE_COUNT 88

/* ---- argument values ------------------------------------------------------------------- */

/* Device ids: 255 asks for the first reader found; the open device answers with its own id. */
#define VO_READER_DEVICE_AUTO 255
/* The id of the simulator's one reader, answered by NBioAPI_GetOpenedDeviceID. */
#define VO_READER_SIM_DEVICE_ID 0x0201

/* Record formats (the "format" argument of GetInitInfo, SetInitInfo and GetDeviceInfo). */
#define VO_READER_RECORD_FORMAT_0 0

/* Capture purposes. */
#define VO_READER_PURPOSE_VERIFY 1
#define VO_READER_PURPOSE_IDENTIFY 2
#define VO_READER_PURPOSE_ENROLL 3
#define VO_READER_PURPOSE_ENROLL_FOR_VERIFICATION 4
#define VO_READER_PURPOSE_ENROLL_FOR_IDENTIFICATION 5
#define VO_READER_PURPOSE_AUDIT 6

/* Timeouts in ms; 0 or -1: the default timeout of the initialisation record. */
#define VO_READER_TIMEOUT_DEFAULT (-1)

/* Window styles (window option, byte 4). */
#define VO_READER_WINDOW_STYLE_POPUP 0
#define VO_READER_WINDOW_STYLE_INVISIBLE 1

/* Capture-callback types (window option, byte 24). */
#define VO_READER_CALLBACK_FRAMES 0

/* Text templates: the wide flag and the text format of GetExtendedTextFIRFromHandle. */
#define VO_READER_TEXT_NARROW 0
#define VO_READER_TEXT_WIDE 1
#define VO_READER_TEXT_FORMAT_EXTENDED 1

/* Input template forms (input template, byte 0). */
#define VO_READER_INPUT_FORM_HANDLE 2
#define VO_READER_INPUT_FORM_TEXT 4

/* Exchange (FDx) formats of NBioAPI_NBioBSPToFDx and NBioAPI_FDxToNBioBSP. */
#define VO_READER_FDX_FORMAT_COMPACT 2
#define VO_READER_FDX_FORMAT_EXTENDED 3

/* ---- records --------------------------------------------------------------------------- */

/* Initialisation record, format 0 (32 bytes). */
typedef struct vo_reader_init_info {
    uint32_t structure_type;         /* 0: format 0 */
    uint32_t max_fingers_per_enroll; /* 1..10 */
    uint32_t samples_per_finger;     /* 1..10 */
    uint32_t default_timeout_ms;     /* used for timeouts of 0 or -1 */
    uint32_t enroll_image_quality;   /* 0..100 */
    uint32_t verify_image_quality;   /* 0..100 */
    uint32_t identify_image_quality; /* 0..100 */
    uint32_t security_level;         /* 1..9 */
} vo_reader_init_info;

/* Device information, format 0 (24 bytes). */
typedef struct vo_reader_device_info {
    uint8_t structure_type; /* 0 */
    uint8_t reserved[3];
    uint32_t image_width;  /* pixels per frame row */
    uint32_t image_height; /* rows per frame */
    uint32_t brightness;
    uint32_t contrast;
    uint32_t gain;
} vo_reader_device_info;

/* Version of the library. */
typedef struct vo_reader_version {
    int32_t major;
    int32_t minor;
} vo_reader_version;

/* What the capture callback receives for each frame. */
typedef struct vo_reader_frame_data {
    uint32_t frame_index;   /* 0, 1, ... within one call */
    uint32_t image_quality; /* 0..100 */
    const uint8_t* image;   /* width x height grey bytes, one per pixel, rows top down */
    uint32_t width;
    uint32_t height;
} vo_reader_frame_data;

/* Capture callback: called on a thread of the library while the caller waits in
 * NBioAPI_Capture or NBioAPI_Verify; the frame is valid during the call only. It must not call
 * into the library. A non-zero return stops the capture (the call then gives USER_CANCEL). */
typedef uint32_t (*vo_reader_frame_callback)(const vo_reader_frame_data* data, void* user_param);

/* Window option (96 bytes), given to NBioAPI_Capture and NBioAPI_Verify. */
typedef struct vo_reader_window_option {
    uint32_t length;       /* must be 96 (sizeof the record) */
    uint32_t window_style; /* VO_READER_WINDOW_STYLE_* */
    void* parent_window;   /* unused on this platform */
    uint32_t reserved1[2];
    uint32_t callback_type; /* VO_READER_CALLBACK_FRAMES */
    uint32_t reserved2;
    vo_reader_frame_callback callback; /* may be null: no frames are delivered */
    void* user_param;                  /* handed to the callback */
    uint8_t reserved3[48];
} vo_reader_window_option;

/* Text template: the library fills it (GetExtendedTextFIRFromHandle) and frees it
 * (FreeTextFIR); a caller may fill one itself to pass a text as an input template. */
typedef struct vo_reader_text_fir {
    vo_reader_bool is_wide; /* VO_READER_TEXT_NARROW: text is a NUL-terminated char text */
    uint32_t reserved;
    char* text;
} vo_reader_text_fir;

/* Input template: a template given to the library in one of the forms. */
typedef struct vo_reader_input_fir {
    uint8_t form; /* VO_READER_INPUT_FORM_* */
    uint8_t reserved[7];
    union {
        const vo_reader_fir* handle;    /* form 2: address of a template handle */
        const vo_reader_text_fir* text; /* form 4: a NUL-terminated narrow text template */
    } input;
} vo_reader_input_fir;

/* Payload: given zeroed to Verify and VerifyMatch, which may fill it; a filled payload is
 * released with FreePayload. */
typedef struct vo_reader_payload {
    uint32_t length;
    uint32_t reserved;
    uint8_t* data;
} vo_reader_payload;

/* One template of an exchange (FDx) export. */
typedef struct vo_reader_fdx_template {
    uint32_t length;
    uint32_t reserved;
    uint8_t* data;
} vo_reader_fdx_template;

/* Exchange (FDx) export: filled by NBioBSPToFDx, released with FreeExportData. */
typedef struct vo_reader_export_data {
    uint32_t format;         /* VO_READER_FDX_FORMAT_* */
    uint32_t template_count; /* at least 1 when filled */
    vo_reader_fdx_template* templates;
} vo_reader_export_data;

/* ---- calls ----------------------------------------------------------------------------- */

/* Initialises the library: *handle receives a new library handle. */
VO_READER_API vo_reader_result NBioAPI_Init(vo_reader_handle* handle);
/* Releases the library handle (an open device is closed). */
VO_READER_API vo_reader_result NBioAPI_Terminate(vo_reader_handle handle);
VO_READER_API vo_reader_result NBioAPI_GetVersion(vo_reader_handle handle,
                                                  vo_reader_version* version);
VO_READER_API vo_reader_result NBioAPI_GetInitInfo(vo_reader_handle handle, uint8_t format,
                                                   vo_reader_init_info* info);
VO_READER_API vo_reader_result NBioAPI_SetInitInfo(vo_reader_handle handle, uint8_t format,
                                                   const vo_reader_init_info* info);
/* Opens the reader; device_id VO_READER_DEVICE_AUTO (255) opens the first reader found. */
VO_READER_API vo_reader_result NBioAPI_OpenDevice(vo_reader_handle handle,
                                                  vo_reader_device_id device_id);
/* Closes the open reader; device_id is the id that GetOpenedDeviceID answered. */
VO_READER_API vo_reader_result NBioAPI_CloseDevice(vo_reader_handle handle,
                                                   vo_reader_device_id device_id);
/* The id of the open reader, 0 when none is open (or the handle is unknown). */
VO_READER_API vo_reader_device_id NBioAPI_GetOpenedDeviceID(vo_reader_handle handle);
VO_READER_API vo_reader_result NBioAPI_GetDeviceInfo(vo_reader_handle handle,
                                                     vo_reader_device_id device_id, uint8_t format,
                                                     vo_reader_device_info* info);
/* Captures one finger: *fir receives a template handle; *audit (when audit is not null) an
 * audit-data handle; frames go to the window option's callback meanwhile. */
VO_READER_API vo_reader_result NBioAPI_Capture(vo_reader_handle handle, uint8_t purpose,
                                               vo_reader_fir* fir, int32_t timeout_ms,
                                               vo_reader_fir* audit,
                                               const vo_reader_window_option* option);
/* Captures the live finger and compares it with stored: *result is not 0 for a match.
 * CAPTURE_TIMEOUT when no finger came in time. payload and audit may be null. */
VO_READER_API vo_reader_result NBioAPI_Verify(vo_reader_handle handle,
                                              const vo_reader_input_fir* stored,
                                              vo_reader_bool* result, vo_reader_payload* payload,
                                              int32_t timeout_ms, vo_reader_fir* audit,
                                              const vo_reader_window_option* option);
/* Compares two templates: *result is not 0 for a match. payload may be null. */
VO_READER_API vo_reader_result NBioAPI_VerifyMatch(vo_reader_handle handle,
                                                   const vo_reader_input_fir* processed,
                                                   const vo_reader_input_fir* stored,
                                                   vo_reader_bool* result,
                                                   vo_reader_payload* payload);
/* The text form of a template handle (narrow only; text_format VO_READER_TEXT_FORMAT_EXTENDED). */
VO_READER_API vo_reader_result NBioAPI_GetExtendedTextFIRFromHandle(vo_reader_handle handle,
                                                                    vo_reader_fir fir,
                                                                    vo_reader_text_fir* text,
                                                                    vo_reader_bool is_wide,
                                                                    uint32_t text_format);
VO_READER_API vo_reader_result NBioAPI_FreeTextFIR(vo_reader_handle handle,
                                                   vo_reader_text_fir* text);
VO_READER_API vo_reader_result NBioAPI_FreeFIRHandle(vo_reader_handle handle, vo_reader_fir fir);
VO_READER_API vo_reader_result NBioAPI_FreePayload(vo_reader_handle handle,
                                                   vo_reader_payload* payload);
/* Exports a template (form 2 or 4) in an exchange format. */
VO_READER_API vo_reader_result NBioAPI_NBioBSPToFDx(vo_reader_handle handle,
                                                    const vo_reader_input_fir* fir,
                                                    vo_reader_export_data* export_data,
                                                    uint32_t fdx_format);
/* Imports an exchange-format template: *fir receives a template handle. */
VO_READER_API vo_reader_result NBioAPI_FDxToNBioBSP(vo_reader_handle handle, const uint8_t* data,
                                                    uint32_t length, uint32_t fdx_format,
                                                    uint8_t purpose, vo_reader_fir* fir);
VO_READER_API vo_reader_result NBioAPI_FreeExportData(vo_reader_handle handle,
                                                      vo_reader_export_data* export_data);

/* ---- layout checks --------------------------------------------------------------------- */

#ifdef __cplusplus
#define VO_READER_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define VO_READER_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

VO_READER_STATIC_ASSERT(sizeof(void*) == 8, "the reader interface is laid out for 64-bit");
VO_READER_STATIC_ASSERT(sizeof(vo_reader_handle) == 8, "library handle");
VO_READER_STATIC_ASSERT(sizeof(vo_reader_device_id) == 2, "device id");
VO_READER_STATIC_ASSERT(sizeof(vo_reader_bool) == 4, "boolean");

VO_READER_STATIC_ASSERT(sizeof(vo_reader_init_info) == 32, "initialisation record");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_init_info, structure_type) == 0, "init 0");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_init_info, max_fingers_per_enroll) == 4, "init 4");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_init_info, samples_per_finger) == 8, "init 8");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_init_info, default_timeout_ms) == 12, "init 12");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_init_info, enroll_image_quality) == 16, "init 16");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_init_info, verify_image_quality) == 20, "init 20");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_init_info, identify_image_quality) == 24, "init 24");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_init_info, security_level) == 28, "init 28");

VO_READER_STATIC_ASSERT(sizeof(vo_reader_device_info) == 24, "device information");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_device_info, image_width) == 4, "width at 4");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_device_info, image_height) == 8, "height at 8");

VO_READER_STATIC_ASSERT(sizeof(vo_reader_version) == 8, "version");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_version, minor) == 4, "minor at 4");

VO_READER_STATIC_ASSERT(sizeof(vo_reader_frame_data) == 24, "frame data");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_frame_data, image) == 8, "pixels at 8");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_frame_data, width) == 16, "frame width at 16");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_frame_data, height) == 20, "frame height at 20");

VO_READER_STATIC_ASSERT(sizeof(vo_reader_window_option) == 96, "window option");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_window_option, length) == 0, "length at 0");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_window_option, window_style) == 4, "style at 4");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_window_option, parent_window) == 8, "parent at 8");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_window_option, callback_type) == 24, "type at 24");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_window_option, callback) == 32, "callback at 32");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_window_option, user_param) == 40, "param at 40");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_window_option, reserved3) == 48, "reserved at 48");

VO_READER_STATIC_ASSERT(sizeof(vo_reader_text_fir) == 16, "text template");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_text_fir, is_wide) == 0, "wide flag at 0");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_text_fir, text) == 8, "text at 8");

VO_READER_STATIC_ASSERT(sizeof(vo_reader_input_fir) == 16, "input template");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_input_fir, form) == 0, "form at 0");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_input_fir, input) == 8, "pointer at 8");

VO_READER_STATIC_ASSERT(sizeof(vo_reader_payload) == 16, "payload");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_payload, length) == 0, "payload length at 0");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_payload, data) == 8, "payload data at 8");

VO_READER_STATIC_ASSERT(sizeof(vo_reader_fdx_template) == 16, "exchange template");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_fdx_template, data) == 8, "exchange data at 8");
VO_READER_STATIC_ASSERT(sizeof(vo_reader_export_data) == 16, "export data");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_export_data, template_count) == 4, "count at 4");
VO_READER_STATIC_ASSERT(offsetof(vo_reader_export_data, templates) == 8, "templates at 8");

#undef VO_READER_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* VO_READER_API_H */
