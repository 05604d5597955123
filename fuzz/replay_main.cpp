// A fuzz target's main() for compilers without libFuzzer: runs
// LLVMFuzzerTestOneInput once on each input named on the command line, a file
// or a folder (its files in name order), so that seeds and saved crashes
// replay under the build's sanitizers. Arguments that start with '-' are
// libFuzzer's flags and are ignored. A target that finds a fault aborts;
// otherwise the exit status is 0, or 1 when an input could not be read or
// none was given.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Larger than any seed or input libFuzzer writes by default (4096 bytes at
// most unless told otherwise); a larger file is refused, not read.
constexpr std::uintmax_t kMaxInputBytes = 64u << 20;

bool run_file(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size > kMaxInputBytes) {
        std::fprintf(stderr, "replay: %s: %s\n", path.c_str(), error ? error.message().c_str() : "too large");
        return false;
    }
    // Exactly the input's size, so that a read past its end is seen by the
    // address sanitizer.
    auto bytes = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.get()), static_cast<std::streamsize>(size));
    if (static_cast<std::uintmax_t>(in.gcount()) != size) {
        std::fprintf(stderr, "replay: %s: cannot be read\n", path.c_str());
        return false;
    }
    LLVMFuzzerTestOneInput(bytes.get(), static_cast<size_t>(size));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.starts_with('-')) continue;
        std::error_code error;
        if (!std::filesystem::is_directory(argument, error)) {
            files.emplace_back(argument);  // read, or refused, below
            continue;
        }
        std::vector<std::filesystem::path> inside;
        for (const auto& entry : std::filesystem::directory_iterator(argument, error)) {
            if (entry.is_regular_file()) inside.push_back(entry.path());
        }
        if (error) {
            std::fprintf(stderr, "replay: %s: %s\n", argument.c_str(), error.message().c_str());
            ok = false;
        }
        std::sort(inside.begin(), inside.end());
        files.insert(files.end(), inside.begin(), inside.end());
    }
    size_t run = 0;
    for (const auto& file : files) {
        if (run_file(file)) {
            ++run;
        } else {
            ok = false;
        }
    }
    std::fprintf(stderr, "replay: %zu inputs run\n", run);
    return ok && run > 0 ? 0 : 1;
}
