#include "core/commands.hpp"

namespace kelvara {

const CommandSpec* find_command(std::string_view name) {
  // The names are 8 to 18 bytes long; anything else cannot match.
  if (name.size() < 8 || name.size() > 18) return nullptr;
  for (const auto& command : COMMANDS)
    if (command.name.size() == name.size() && command.name == name) return &command;
  return nullptr;
}

}  // namespace kelvara
