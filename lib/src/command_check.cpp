/*
 * Checks a command's strings in a fixed order (program, args, workingDir, env, envOverrides) and
 * returns at the first fault, so later ones go unreported.
 */
#include "command_check.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::ipc {

namespace {

// A string_view carries its length, so the search does not end early at a NUL as strlen would.
bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string entryName(std::string_view field, std::size_t index) {
  return std::string(field) + "[" + std::to_string(index) + "]";
}

// "NAME=value" or, in envOverrides, "NAME" alone.
Error checkEnvironment(std::string_view field, const std::vector<std::string>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    if (holdsNul(entry)) return Error::New(entryName(field, i) + " holds a NUL byte");
    // empty() is tested first because front() on an empty string is undefined; "A=" passes, since
    // just the name must be non-empty.
    if (entry.empty() || entry.front() == '=') return Error::New(entryName(field, i) + " has an empty variable name");
  }
  return {};
}

}  // namespace

Error CheckCommand(const Command& cmd) {
  if (holdsNul(cmd.program)) return Error::New("program holds a NUL byte");
  for (std::size_t i = 0; i < cmd.args.size(); ++i) {
    if (holdsNul(cmd.args[i])) return Error::New(entryName("args", i) + " holds a NUL byte");
  }
  if (holdsNul(cmd.workingDir)) return Error::New("workingDir holds a NUL byte");
  // Without an env there is nothing to check here, but envOverrides is still checked below.
  if (cmd.env) {
    if (Error err = checkEnvironment("env", *cmd.env)) return err;
  }
  return checkEnvironment("envOverrides", cmd.envOverrides);
}

}  // namespace velmor::ipc
