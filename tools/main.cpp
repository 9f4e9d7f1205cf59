// velmor-ipc: calls a velmor-ipc child program from the shell, in its own
// protocol. See `velmor-ipc --help` (help.cpp).
#include <cstdio>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "child_session.hpp"
#include "commands.hpp"
#include "help.hpp"
#include "options.hpp"

int main(int argc, char** argv) {
  using namespace velmor::cli;
  // Skips the program's name. The views point into argv, which outlives them.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto invocation = ParseCommandLine(args);
  if (!invocation) {
    Complain(invocation.error());
    // The precision bounds the output by the view's size, since a string_view need not end in a
    // zero.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kSeeHelp.size()), kSeeHelp.data());
    return kExitTrouble;
  }
  // Each branch returns int, as std::visit needs one result type for all alternatives. `if
  // constexpr` drops the branches that do not match, so each Run function is compiled just for its
  // own command type.
  return std::visit(
      [](const auto& command) {
        using Command = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<Command, HelpCommand>) {
          const std::string_view text = HelpText();
          std::fwrite(text.data(), 1, text.size(), stdout);
          return kExitOk;
        } else if constexpr (std::is_same_v<Command, VersionCommand>) {
          std::printf("velmor-ipc %s\n", VELMOR_IPC_VERSION);
          return kExitOk;
        } else if constexpr (std::is_same_v<Command, CallCommand>) {
          return RunCall(command);
        } else if constexpr (std::is_same_v<Command, ShowCommand>) {
          return RunShow(command);
        } else if constexpr (std::is_same_v<Command, ReplayCommand>) {
          return RunReplay(command);
        } else {
          // This branch takes whatever type is left, so a new kind of command needs its own test
          // above.
          return RunDescribe(command);
        }
      },
      *invocation);
}
