#pragma once
// Checks shared by the install, package and example-host tests (test thread
// only; everything here allocates freely): finding a program on PATH, reading
// its output, and hearing where a tone sounded in a recording of the private
// sound server.

#include "support/audio_analysis.hpp"
#include "support/e2e_fixture.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace sfxd::test {

// The first of `names` found as an executable on PATH.
inline std::optional<std::filesystem::path> find_on_path(std::initializer_list<std::string_view> names) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    for (std::string_view name : names) {
        std::istringstream dirs{std::string(path)};
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            if (dir.empty()) continue;
            const std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    return std::nullopt;
}

// `text` without its trailing white space (a program's one line of output).
inline std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// Where a tone of one frequency sounded, in seconds of the recording.
struct HeardStretch {
    double begin = 0.0;
    double end = 0.0;
    double seconds() const { return end - begin; }
};

inline std::ostream& operator<<(std::ostream& out, const HeardStretch& stretch) {
    return out << "[" << stretch.begin << " s, " << stretch.end << " s)";
}

// Stretches where the sinusoid at `frequency` is louder than `amplitude`
// (20 ms windows every 5 ms), joined across gaps under 30 ms and kept when
// longer than 40 ms: an onset's short splatter into nearby frequencies does
// not count as that tone.
inline std::vector<HeardStretch> heard_stretches(const AudioBuffer& audio, double frequency, double amplitude) {
    constexpr double hop = 0.005;
    const std::vector<float> mono = audio.mono();
    const std::vector<double> envelope = tone_envelope(mono, audio.rate, frequency, 0.02, hop);
    std::vector<HeardStretch> stretches;
    for (std::size_t i = 0; i < envelope.size(); ++i) {
        if (envelope[i] <= amplitude) continue;
        const double at = static_cast<double>(i) * hop;
        if (!stretches.empty() && at - stretches.back().end < 0.03) {
            stretches.back().end = at + hop;
        } else {
            stretches.push_back({at, at + hop});
        }
    }
    std::erase_if(stretches, [](const HeardStretch& s) { return s.seconds() < 0.04; });
    return stretches;
}

}  // namespace sfxd::test
