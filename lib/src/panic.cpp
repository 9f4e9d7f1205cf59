// Panic: how a program stops on an unrecoverable failure (the demo uses it).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "velmor/ipc/endpoint.hpp"

namespace velmor::ipc {

void Panic(std::string_view message) {
  std::string text = "panic: ";
  text.reserve(text.size() + message.size() + 1);
  for (char c : message) {
    text.push_back(c);
    if (c == '\n') text.push_back('\t');
  }
  text.push_back('\n');
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // No clean-up: static destructors could run under threads still in use.
  std::_Exit(2);
}

}  // namespace velmor::ipc
