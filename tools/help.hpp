// The tool's manual, printed by --help.
#pragma once

#include <string_view>

namespace velmor::cli {

std::string_view HelpText();
// One line pointing at --help, after a usage error.
inline constexpr std::string_view kSeeHelp = "Try 'velmor-ipc --help'.";

}  // namespace velmor::cli
