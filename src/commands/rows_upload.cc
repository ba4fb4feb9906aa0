// The upload commands' rows. Filled in by the upload feature.
#include "commands/command.h"

namespace lumora::commands {

std::vector<Command> upload_commands() { return {}; }

}  // namespace lumora::commands
