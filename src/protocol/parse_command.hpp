#pragma once
// Decodes one trimmed, non-empty command line straight into a DaemonCommand,
// in one pass and without a document tree. The error is the full reader message,
// "<text> at line 1 column <N>".

#include <string_view>

#include "common/result.hpp"
#include "protocol/command.hpp"

namespace sfxd::protocol {

Result<DaemonCommand> parse_command(std::string_view text);

}  // namespace sfxd::protocol
