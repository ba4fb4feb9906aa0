// The cache commands' rows. Filled in by the cache feature.
#include "commands/command.h"

namespace lumora::commands {

std::vector<Command> cache_commands() { return {}; }

}  // namespace lumora::commands
