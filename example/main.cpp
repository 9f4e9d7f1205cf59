// The demonstration program: runs `node ts/dist/index.js` as the child,
// publishes ParentIpcApi, calls the child's Div and XorData, logs both
// results and gives the child a second at a time to end.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "parent_api.hpp"
#include "remote.hpp"
#include "velmor/ipc.hpp"

using velmor::ipc::Bytes;
using velmor::ipc::Error;

std::tuple<std::int64_t, Error> ParentIpcApi::Div(std::int64_t a, std::int64_t b) const {
  if (b == 0) return {0, Error::New("zero division")};
  // The one quotient that does not fit wraps around instead of trapping.
  if (a == std::numeric_limits<std::int64_t>::min() && b == -1) return {a, Error()};
  return {a / b, Error()};
}

std::tuple<std::optional<Bytes>, Error> ParentIpcApi::XorData(Bytes data1, Bytes data2) const {
  if (data1.empty() || data2.empty()) return {std::nullopt, Error::New("empty input data")};
  if (data1.size() != data2.size()) return {std::nullopt, Error::New("input data length mismatch")};
  for (std::size_t i = 0; i < data1.size(); ++i) data1[i] ^= data2[i];
  return {std::move(data1), Error()};
}

// The tests compile this file for ParentIpcApi alone.
#ifndef VELMOR_DEMO_NO_MAIN
namespace {

// The standard logger's format: local "YYYY/MM/DD HH:MM:SS message".
void logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", std::localtime(&now));
  std::string line = std::string(stamp) + " " + std::string(message);
  if (line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void fail(const Error& err) {
  logLine(err.message());
  velmor::ipc::Panic(err.message());
}

std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// Generous bound on the demo's calls: a child busy with a large message
// still answers well within it. A child that dies needs no bound: its calls
// fail as soon as the connection ends.
constexpr std::chrono::seconds kCallDeadline{60};

}  // namespace

// `demo [--record FILE] [-- CHILD_COMMAND...]`: without arguments (as
// `make demo` runs it) the child is `node ts/dist/index.js` from the working
// directory and nothing is recorded. The tests record the connection and
// run `velmor-ipc replay` in the child's place.
int main(int argc, char** argv) {
  std::string recording;
  std::vector<std::string> child;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--record" && i + 1 < argc) {
      recording = argv[++i];
    } else if (arg == "--" && i + 1 < argc) {
      child.assign(argv + i + 1, argv + argc);
      break;
    } else {
      std::fprintf(stderr, "usage: demo [--record FILE] [-- CHILD_COMMAND...]\n");
      return 2;
    }
  }
  if (child.empty()) {
    std::error_code cwdError;
    const std::filesystem::path cwd = std::filesystem::current_path(cwdError);
    if (cwdError) fail(Error::New("getwd: " + cwdError.message()));
    // getcwd gives an absolute path without "." or ".." elements, so plain
    // appending needs no cleaning.
    child = {"node", (cwd / "ts/dist/index.js").string()};
  }

  velmor::ipc::Command cmd =
      velmor::ipc::MakeCommand(child.front(), std::vector<std::string>(child.begin() + 1, child.end()));
  ParentIpcApi api;
  const velmor::ipc::Context ctx = velmor::ipc::Context::WithTimeout(kCallDeadline);
  auto parent = velmor::ipc::NewParentWithContext(ctx, cmd, &api);
  if (!parent) fail(parent.error());
  if (!recording.empty()) (*parent)->SetRecording(recording);

  if (Error err = (*parent)->Start()) fail(err);

  const TsIpcApi ts{parent->get()};
  auto resDiv = ts.Div(10, 2);
  if (!resDiv) fail(resDiv.error());
  logLine("call result parent->ts Div = " + std::to_string(*resDiv));

  auto resXor = ts.XorData(Bytes(10, 0xAA), Bytes(10, 0xF0));
  if (!resXor) fail(resXor.error());
  logLine("call result parent->ts XorData = " + hex(*resXor));

  if (Error err = (*parent)->Wait(std::chrono::seconds(1))) fail(err);
  return 0;
}
#endif
