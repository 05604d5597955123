// The fixed error-number table, the ALSA call text, and the texts of a failed
// open by step and error number.

#include "output/alsa_errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sfxd::output {
namespace {

// These tests pin the exact wording that errno_description, alsa_function_error, open_failure_text
// and backend_specific return, so a changed word or bracket fails here. The functions build on one
// another: the number's description goes into the sentence about the failed call, and that
// sentence follows the backend-specific prefix when an open failure has no text of its own.
// Everything is checked as plain string comparison, with no device opened and no state shared
// between tests.
TEST(ErrnoDescriptionTest, FixedTableNotTheCLibrary) {
    const std::vector<std::pair<int, std::string_view>> known{
        {1, "Operation not permitted"},
        {5, "I/O error"},
        {9, "Bad file number"},  // the C library says "Bad file descriptor"
        {11, "Try again"},       // "Resource temporarily unavailable" there
        {16, "Device or resource busy"},
        {19, "No such device"},
        {22, "Invalid argument"},
        {32, "Broken pipe"},
        {33, "Math argument out of domain of func"},
        {40, "Too many symbolic links encountered"},
        {42, "No message of desired type"},
        {43, "Identifier removed"},
        {88, "Socket operation on non-socket"},
        {95, "Operation not supported"},
        {109, "Too many references: cannot splice"},
        {111, "Connection refused"},
        {115, "Operation now in progress"},
    };
    // Each row is looked up with both signs: 9 and -9 must both give "Bad file number". The number
    // is streamed because EXPECT_EQ goes on after a mismatch and the message has to tell which row
    // failed.
    for (const auto& [number, text] : known) {
        EXPECT_EQ(errno_description(number), text) << number;
        EXPECT_EQ(errno_description(-number), text) << -number;  // ALSA's negative codes
    }
}

TEST(ErrnoDescriptionTest, GapsAndOutOfRangeAreUnknown) {
    // 41, 44, 60, 77 and 87 are holes inside the table, while 116 and above lie past its end.
    // INT_MIN has no positive counterpart in int, so a lookup that drops the sign by plain
    // negation would overflow on it.
    for (int number : {0, 41, 44, 60, 77, 87, 116, 200, 4096, INT_MAX, INT_MIN, -41, -60}) {
        EXPECT_EQ(errno_description(number), "Unknown errno") << number;
    }
}

TEST(ErrnoDescriptionTest, EveryNumberOfTheTableHasAText) {
    for (int number = 1; number <= 115; ++number) {
        // The table covers 1 to 40, 42, 43 and 88 to 115. So 43 must have a text, while 44 to 87
        // must all come back as unknown.
        const bool in_table = number <= 40 || number == 42 || number == 43 || number >= 88;
        EXPECT_EQ(errno_description(number) != "Unknown errno", in_table) << number;
    }
}

TEST(AlsaFunctionErrorTest, NamesTheCallTheTextAndThePositiveNumber) {
    EXPECT_EQ(alsa_function_error({"snd_pcm_hw_params_set_rate", EINVAL}),
              "ALSA function 'snd_pcm_hw_params_set_rate' failed with error 'Invalid argument (22)'");
    // The sign is dropped in the printed number too: -EPIPE is -32 and appears as 32.
    EXPECT_EQ(alsa_function_error({"snd_pcm_writei", -EPIPE}),
              "ALSA function 'snd_pcm_writei' failed with error 'Broken pipe (32)'");
    // An unknown number is still printed, so the message keeps the one detail that identifies the
    // error.
    EXPECT_EQ(alsa_function_error({"snd_pcm_avail", 60}),
              "ALSA function 'snd_pcm_avail' failed with error 'Unknown errno (60)'");
}

struct OpenCase {
    OpenStep step;
    AlsaFailure failure;
    std::string expected;
};

class OpenFailureTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenFailureTest, TextByStepAndErrorNumber) {
    EXPECT_EQ(open_failure_text(GetParam().step, GetParam().failure), GetParam().expected);
}

// Expected for both ENOENT and EBUSY when configurations are read, but only for EBUSY when the
// stream is built.
const std::string kGone = "The requested device is no longer available. For example, it has been unplugged.";

// The result depends on the failed call, the step and the number together. EINVAL from
// snd_pcm_open has three different texts, one per step, whereas EINVAL from
// snd_pcm_hw_params_set_rate falls through to the prefixed ALSA sentence.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenFailureTest,
    ::testing::Values(
        OpenCase{OpenStep::ReadConfigs, {"snd_pcm_open", ENOENT}, kGone},
        OpenCase{OpenStep::ReadConfigs, {"snd_pcm_open", EBUSY}, kGone},
        OpenCase{OpenStep::ReadConfigs,
                 {"snd_pcm_open", EINVAL},
                 "The requested stream type is not supported by the device."},
        OpenCase{OpenStep::BuildStream, {"snd_pcm_open", EBUSY}, kGone},
        OpenCase{OpenStep::BuildStream,
                 {"snd_pcm_open", EINVAL},
                 "The requested device does not support this capability (invalid argument)"},
        // ENOENT has no text of its own when building.
        OpenCase{OpenStep::BuildStream,
                 {"snd_pcm_open", ENOENT},
                 "A backend-specific error has occurred: ALSA function 'snd_pcm_open' failed with error "
                 "'No such file or directory (2)'"},
        OpenCase{OpenStep::ReadConfigsAgain, {"snd_pcm_open", ENOENT}, kGone},
        OpenCase{OpenStep::ReadConfigsAgain, {"snd_pcm_open", EBUSY}, kGone},
        OpenCase{OpenStep::ReadConfigsAgain,
                 {"snd_pcm_open", EINVAL},
                 "Invalid argument passed to the backend. For example, this happens when trying to read capture "
                 "capabilities when the device does not support it."},
        OpenCase{OpenStep::ReadConfigs,
                 {"snd_pcm_open", ENODEV},
                 "A backend-specific error has occurred: ALSA function 'snd_pcm_open' failed with error "
                 "'No such device (19)'"},
        // The conditions are those of opening the PCM; a later call's EINVAL is its own text.
        OpenCase{OpenStep::BuildStream,
                 {"snd_pcm_hw_params_set_rate", EINVAL},
                 "A backend-specific error has occurred: ALSA function 'snd_pcm_hw_params_set_rate' failed with "
                 "error 'Invalid argument (22)'"},
        OpenCase{OpenStep::ReadConfigs,
                 {"snd_pcm_hw_params_any", EBUSY},
                 "A backend-specific error has occurred: ALSA function 'snd_pcm_hw_params_any' failed with error "
                 "'Device or resource busy (16)'"},
        OpenCase{OpenStep::BuildStream,
                 {"snd_pcm_open", 41},
                 "A backend-specific error has occurred: ALSA function 'snd_pcm_open' failed with error "
                 "'Unknown errno (41)'"}));

// The parameterised cases run under the suite name Table/OpenFailureTest, so this plain TEST can
// share the base name without mixing fixture classes in one suite.
TEST(OpenFailureTest, FixedDescriptions) {
    EXPECT_EQ(backend_specific(kNoPollDescriptors),
              "A backend-specific error has occurred: poll descriptor count for stream was 0");
    EXPECT_EQ(backend_specific(kNullBuffer),
              "A backend-specific error has occurred: initialization resulted in a null buffer");
    // The poll texts are stored without the backend-specific prefix; is_stream_error_text in the
    // stream tests strips that prefix before comparing with them.
    EXPECT_EQ(kPollErr, "`alsa::poll()` returned POLLERR");
    EXPECT_EQ(kPollSpurious, "`alsa::poll()` spuriously returned");
}

}  // namespace
}  // namespace sfxd::output
