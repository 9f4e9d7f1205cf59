// A command the system would cut short or misread is refused by Start
// before anything runs: a NUL byte in the program, an argument, the working
// directory or an environment entry, and an environment entry with an empty
// name. Real NewParent and Start calls on the test child, which would
// connect and make Start succeed were the command run.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "velmor/ipc/parent.hpp"

namespace velmor::ipc {
namespace {

using namespace std::string_literals;

struct NoApi {
  Error Ping() { return {}; }
};
VELMOR_IPC_ENDPOINT(NoApi, Ping)

TEST(CommandCheckTest, StartRefusesNulBytesAndEmptyVariableNamesNamingTheField) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  struct Case {
    const char* what;
    std::function<void(Command&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"program", [](Command& c) { c.program += "\0x"s; }, "cmd start: program holds a NUL byte"},
      {"argument", [](Command& c) { c.args[1] = "serve\0x"s; }, "cmd start: args[1] holds a NUL byte"},
      {"working directory", [&](Command& c) { c.workingDir = dir + "\0x"s; }, "cmd start: workingDir holds a NUL byte"},
      {"env entry",
       [](Command& c) {
         c.env = {"PATH=/usr/bin", "VREL_EQ=a\0b"s};
       },
       "cmd start: env[1] holds a NUL byte"},
      {"env override", [](Command& c) { c.envOverrides = {"VREL_EQ=a\0b"s}; },
       "cmd start: envOverrides[0] holds a NUL byte"},
      {"env override removing",
       [](Command& c) {
         c.envOverrides = {"HOME", "VREL\0EQ"s};
       },
       "cmd start: envOverrides[1] holds a NUL byte"},
      {"env empty name", [](Command& c) { c.env = {"=x"}; }, "cmd start: env[0] has an empty variable name"},
      {"env override empty name",
       [](Command& c) {
         c.envOverrides = {"A=1", "=x"};
       },
       "cmd start: envOverrides[1] has an empty variable name"},
      {"env override empty entry", [](Command& c) { c.envOverrides = {""}; },
       "cmd start: envOverrides[0] has an empty variable name"},
  };
  for (const Case& c : cases) {
    Command cmd = MakeCommand(VELMOR_TEST_CHILD, {"serve"});
    NoApi api;
    auto parent = NewParent(cmd, &api);
    ASSERT_TRUE(parent) << parent.error().message();
    c.edit((*parent)->command());
    EXPECT_EQ((*parent)->Start().message(), c.error) << c.what;
    EXPECT_EQ((*parent)->Pid(), 0) << c.what << ": no child was started";
    EXPECT_FALSE(std::filesystem::exists((*parent)->SocketPath())) << c.what;
  }
}

}  // namespace
}  // namespace velmor::ipc
