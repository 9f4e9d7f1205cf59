// Lexical path helpers: the socket path, the demo's script path, and the
// candidates of a program lookup.
//
// They work on the text alone, slash-separated, and never touch the file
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

// `dir` + "/" + `name` (no second "/" when `dir` ends with one); `name` alone
// when `dir` is empty. Nothing is cleaned: a path the system resolves, where
// ".." follows a link rather than removing the element before it.
std::string AppendPath(std::string_view dir, std::string_view name);

}  // namespace velmor::ipc
