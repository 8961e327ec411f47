// Names and numbers shared by the fingerprint agent's command protocol, its
// notifications and preview files, and its device layer.
#pragma once

#include <cstddef>
#include <cstdint>

// "msgType" values on the agent's connection.
constexpr int32_t kFpMsgTypeRequest = 0;      // a command request
constexpr int32_t kFpMsgTypeNotification = 2; // the agent's own notifications
constexpr int32_t kFpMsgTypeRevision = 3;     // a revision query

// "notification"."reqType" of the agent's notifications.
enum Fingerprint_Notify_e : int32_t {
    NOTIFY_DEVICE_INFO = 90, // the reader's description, once the device is open
    NOTIFY_FRAME_IMAGE = 91, // one live frame, written as a preview file
    NOTIFY_RESULT = 99,      // the end of a command
};

// "parameters"."command" of a request; the texts are compared exactly.
enum Fingerprint_Command_e : int32_t {
    COMMAND_ENROLL = 0,
    COMMAND_CAPTURE = 1,
    COMMAND_VERIFY = 2,
    COMMAND_MATCH = 3,
};
constexpr const char* kFingerprintCommandNames[] = {"ENROLL", "CAPTURE", "VERIFY", "MATCH"};
constexpr size_t kFingerprintCommandCount =
    sizeof(kFingerprintCommandNames) / sizeof(kFingerprintCommandNames[0]);

// Kinds of preview image. JPEG is the one the device layer passes; raw and
// bmp write the pixel bytes unchanged (no header of any kind).
enum Fingerprint_Image_e : int32_t {
    IMAGE_RAW = 0,
    IMAGE_JPEG = 1,
    IMAGE_BMP = 2,
};

// Preview files: the JPEG encoder's settings, and the limits of the names.
constexpr int32_t kPreviewJpegQuality = 65;
constexpr int32_t kPreviewJpegSubsampling = 0; // luminance only
constexpr bool kPreviewJpegTwoPasses = true;
constexpr size_t kPreviewNameMax = 63;  // characters of a file name
constexpr size_t kPreviewPathMax = 259; // characters of the path and of "src"

// Codes of the agent's own reports (retCode).
constexpr int32_t kRetPreviewNotSaved = 78736;     // "failed to save fingerprint image"
constexpr int32_t kRetRawOpenFailed = 88674;       // "error on open file %s, error: %d"
constexpr int32_t kRetRawWriteFailed = 88675;      // "error on write raw image to file ..."
constexpr int32_t kRetStartLockFailed = 78912;     // waiting for the thread's start
constexpr int32_t kRetStartUnlockFailed = 78930;   // the thread signalling its start
constexpr int32_t kRetStartSemaphoreClose = 78986; // closing the start semaphore
constexpr int32_t kRetFingerprintEqual = 99998;    // stored equals presented; no codingType
constexpr int32_t kRetNoStoredFingerprint = 99999; // an empty array of stored templates

// The command protocol.
constexpr uint64_t kFingerprintReadSize = 20479;  // bytes asked for by each read
constexpr uint32_t kDigitalizationWaitMs = 10010; // wait for the previous command's thread

// The device layer.
constexpr const char* kDeviceName = "Nitgen";
constexpr uint16_t kDeviceIdAuto = 255;            // the first reader found
constexpr uint32_t kDeviceTimeoutMs = 10000;       // capture and verification
constexpr uint32_t kDeviceCaptureTimeout = 0x0203; // no finger came in time
constexpr int32_t kTemplateFormatText = 1;         // the library's extended text template
constexpr size_t kPackedTemplateSize = 4096;       // characters, the NUL not counted
constexpr size_t kDeviceDescriptionSize = 128;     // characters, the NUL counted
constexpr const char* kPackedCodingType = "Z";
