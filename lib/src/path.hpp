// Lexical path helpers for the socket path and the demo's script path.
//
// Both work on the text alone, slash-separated, and never touch the file
// system.
#pragma once

#include <string>
#include <string_view>

namespace velmor::ipc {

// Lexically cleans a slash-separated path: repeated separators collapse, "."
// elements go, ".." removes the element before it (at the root it is
// dropped), a trailing separator is dropped. "" gives ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty parts with "/" and cleans the result; two empty parts
// give "". A second part that begins with "/" is still appended, not taken
// as a new root.
std::string JoinPath(std::string_view first, std::string_view second);

}  // namespace velmor::ipc
