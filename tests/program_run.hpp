// Runs a program to its end with its standard output and error captured, for
// the tests that check what a whole program prints and how it exits.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "support/descriptors.hpp"

namespace velmor::ipc {

struct ProgramRun {
  int exitCode = -1;  // -1 when it ended by a signal, or did not start (a test failure then)
  std::string out;
  std::string err;
};

// Runs what `options` names (its stdoutFd and stderrFd are set here) and
// waits for its end. `started` learns the program's pid once it runs.
inline ProgramRun RunProgram(platform::SpawnOptions options, const std::function<void(pid_t)>& started = {}) {
  ProgramRun run;
  auto outPipe = platform::Pipe();
  auto errPipe = platform::Pipe();
  if (!outPipe || !errPipe) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  options.stdoutFd = outPipe->second.get();
  options.stderrFd = errPipe->second.get();
  auto child = platform::ChildProcess::spawn(options);
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return run;
  }
  outPipe->second.reset();
  errPipe->second.reset();
  if (started) started((*child)->pid());
  std::thread errReader([&] { run.err = platform::ReadAll(errPipe->first).value_or("<read failed>"); });
  run.out = platform::ReadAll(outPipe->first).value_or("<read failed>");
  errReader.join();
  auto status = (*child)->wait();
  if (status && status->signal == 0) run.exitCode = status->exitCode;
  return run;
}

// `text` cut at each LF (a last line without one counts too).
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace velmor::ipc
