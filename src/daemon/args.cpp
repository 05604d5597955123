#include "daemon/args.hpp"

#include <optional>

#include "common/text.hpp"

namespace sfxd::daemon {

Result<void> check_program_name(std::string_view program_name) {
    if (!is_valid_utf8(program_name)) return fail("unknown argument: " + utf8_lossy(program_name));
    return {};
}

Result<std::string> parse_args(std::span<const std::string> args) {
    std::optional<std::string> sound_dir;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Arguments are text: bytes that are not UTF-8 stop start-up like any
        // argument the daemon does not know.
        if (!is_valid_utf8(arg)) return fail("unknown argument: " + utf8_lossy(arg));
        if (arg == "--stdio") continue;  // commands always come on stdin
        if (arg == "--sound-dir") {
            if (i + 1 == args.size()) return fail("missing value for --sound-dir");
            const std::string& value = args[++i];
            if (!is_valid_utf8(value)) return fail("unknown argument: " + utf8_lossy(value));
            sound_dir = value;
            continue;
        }
        return fail("unknown argument: " + arg);
    }
    if (!sound_dir) return fail("--sound-dir is required");
    return std::move(*sound_dir);
}

}  // namespace sfxd::daemon
