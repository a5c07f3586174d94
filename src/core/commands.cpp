#include "core/commands.hpp"

#include <algorithm>
#include <ranges>

namespace kelvara {

const CommandSpec* find_command(std::string_view name) {
  // A name longer or shorter than every command's cannot match.
  static constexpr auto lengths = std::ranges::minmax(COMMANDS | std::views::transform(&CommandSpec::name) |
                                                      std::views::transform(&std::string_view::size));
  if (name.size() < lengths.min || name.size() > lengths.max) return nullptr;
  for (const auto& command : COMMANDS)
    if (command.name.size() == name.size() && command.name == name) return &command;
  return nullptr;
}

}  // namespace kelvara
