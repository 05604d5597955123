/*
 * Builds the output layer's failure texts from an error number and the name of the call that
 * failed. append_alsa_function_error() writes the sentence into a caller's FixedText, and
 * alsa_function_error() wraps that for callers who want a string, so both give the same words.
 * open_failure_text() first looks for a fixed text matching the step and error, and otherwise puts
 * the backend prefix before that sentence. The only shared data is a table built at compile time.
 */
#include "output/alsa_errors.hpp"

#include <array>
#include <cerrno>

namespace sfxd::output {

namespace {

constexpr std::string_view kUnknownErrno = "Unknown errno";

// Indexed by error number; empty entries read "Unknown errno".
constexpr auto kErrnoTexts = [] {
    // The size is the highest number plus one. Numbers left out, such as 41 and 44 to 87, stay
    // empty views. An entry above 115 needs a larger array first, or the constant no longer
    // compiles.
    std::array<std::string_view, 116> t{};
    t[1] = "Operation not permitted";
    t[2] = "No such file or directory";
    t[3] = "No such process";
    t[4] = "Interrupted system call";
    t[5] = "I/O error";
    t[6] = "No such device or address";
    t[7] = "Argument list too long";
    t[8] = "Exec format error";
    t[9] = "Bad file number";
    t[10] = "No child processes";
    t[11] = "Try again";
    t[12] = "Out of memory";
    t[13] = "Permission denied";
    t[14] = "Bad address";
    t[15] = "Block device required";
    t[16] = "Device or resource busy";
    t[17] = "File exists";
    t[18] = "Cross-device link";
    t[19] = "No such device";
    t[20] = "Not a directory";
    t[21] = "Is a directory";
    t[22] = "Invalid argument";
    t[23] = "File table overflow";
    t[24] = "Too many open files";
    t[25] = "Not a typewriter";
    t[26] = "Text file busy";
    t[27] = "File too large";
    t[28] = "No space left on device";
    t[29] = "Illegal seek";
    t[30] = "Read-only file system";
    t[31] = "Too many links";
    t[32] = "Broken pipe";
    t[33] = "Math argument out of domain of func";
    t[34] = "Math result not representable";
    t[35] = "Resource deadlock would occur";
    t[36] = "File name too long";
    t[37] = "No record locks available";
    t[38] = "Function not implemented";
    t[39] = "Directory not empty";
    t[40] = "Too many symbolic links encountered";
    t[42] = "No message of desired type";
    t[43] = "Identifier removed";
    t[88] = "Socket operation on non-socket";
    t[89] = "Destination address required";
    t[90] = "Message too long";
    t[91] = "Protocol wrong type for socket";
    t[92] = "Protocol not available";
    t[93] = "Protocol not supported";
    t[94] = "Socket type not supported";
    t[95] = "Operation not supported";
    t[96] = "Protocol family not supported";
    t[97] = "Address family not supported by protocol";
    t[98] = "Address already in use";
    t[99] = "Cannot assign requested address";
    t[100] = "Network is down";
    t[101] = "Network is unreachable";
    t[102] = "Network dropped connection because of reset";
    t[103] = "Software caused connection abort";
    t[104] = "Connection reset by peer";
    t[105] = "No buffer space available";
    t[106] = "Transport endpoint is already connected";
    t[107] = "Transport endpoint is not connected";
    t[108] = "Cannot send after transport endpoint shutdown";
    t[109] = "Too many references: cannot splice";
    t[110] = "Connection timed out";
    t[111] = "Connection refused";
    t[112] = "Host is down";
    t[113] = "No route to host";
    t[114] = "Operation already in progress";
    t[115] = "Operation now in progress";
    return t;
}();

}  // namespace

std::string_view errno_description(int error) {
    // Widened first so that the sign flip of INT_MIN stays defined.
    const int64_t number = error < 0 ? -static_cast<int64_t>(error) : error;
    // Zero is no error and has no text, and numbers past the table must not index it. So -16 gives
    // "Device or resource busy", while 0 and 200 give "Unknown errno".
    if (number <= 0 || number >= static_cast<int64_t>(kErrnoTexts.size())) return kUnknownErrno;
    const std::string_view text = kErrnoTexts[static_cast<size_t>(number)];
    // Catches the gaps inside the table: 41 is in range, but its entry is empty.
    return text.empty() ? kUnknownErrno : text;
}

void append_alsa_function_error(FixedText& text, const AlsaFailure& failure) {
    // Drops the sign as errno_description() does, so number and description agree. The pair
    // snd_pcm_open and 16 reads "ALSA function 'snd_pcm_open' failed with error 'Device or
    // resource busy (16)'". An unknown number is still printed, which keeps it traceable.
    const int64_t number = failure.error < 0 ? -static_cast<int64_t>(failure.error) : failure.error;
    text.append("ALSA function '")
        .append(failure.function)
        .append("' failed with error '")
        .append(errno_description(failure.error))
        .append(" (")
        .append(static_cast<uint64_t>(number))
        .append(")'");
}

std::string alsa_function_error(const AlsaFailure& failure) {
    FixedText text;
    append_alsa_function_error(text, failure);
    // Copied into a string because the view points into the local text, which ends with this
    // function.
    return std::string(text.view());
}

std::string backend_specific(std::string_view description) {
    std::string text(kBackendSpecificPrefix);
    text += description;
    return text;
}

std::string open_failure_text(OpenStep step, const AlsaFailure& failure) {
    // Compares the characters, not the pointers, since equal literals need not share an address.
    // The name must match the one open_pcm() puts in its failure; if the two drift apart, the
    // fixed texts are no longer chosen. EBUSY or EINVAL from any other call, such as
    // snd_pcm_hw_params, gets the generic text.
    const bool from_open = std::string_view(failure.function) == "snd_pcm_open";
    const int error = failure.error < 0 ? -failure.error : failure.error;
    if (from_open) {
        // The steps word the same error differently: EINVAL has its own text in each of the three.
        // A break means no fixed text applies and leads to the generic one below.
        switch (step) {
            case OpenStep::ReadConfigs:
                if (error == ENOENT || error == EBUSY) return std::string(kDeviceNotAvailable);
                if (error == EINVAL) return std::string(kStreamTypeNotSupported);
                break;
            case OpenStep::BuildStream:
                // ENOENT has no fixed text at this step, unlike the two others. It falls through
                // to the backend text, which ends in "No such file or directory (2)'".
                if (error == EBUSY) return std::string(kDeviceNotAvailable);
                if (error == EINVAL) return std::string(kBuildInvalidArgument);
                break;
            case OpenStep::ReadConfigsAgain:
                if (error == ENOENT || error == EBUSY) return std::string(kDeviceNotAvailable);
                if (error == EINVAL) return std::string(kQueryInvalidArgument);
                break;
        }
    }
    return backend_specific(alsa_function_error(failure));
}

}  // namespace sfxd::output
