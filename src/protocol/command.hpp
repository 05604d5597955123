#pragma once
// One decoded command line. JSON null decodes as an absent field.

#include <optional>
#include <string>

namespace sfxd::protocol {

struct DaemonCommand {
    std::optional<std::string> sound;
    std::optional<std::string> stop;
    std::optional<float> pitch;
    std::optional<float> gain;
    std::optional<bool> loop;

    bool operator==(const DaemonCommand&) const = default;
};

enum class CommandKind { Stop, Play, Neither };

inline CommandKind classify_command(const DaemonCommand& command) {
    if (command.stop) return CommandKind::Stop;
    if (command.sound) return CommandKind::Play;
    return CommandKind::Neither;
}

}  // namespace sfxd::protocol
