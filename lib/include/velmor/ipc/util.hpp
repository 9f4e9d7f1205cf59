// Small helpers shared by the library and its users.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "velmor/ipc/error.hpp"

namespace velmor::ipc {

// Joins errors in order, skipping absent ones: none gives an absent error,
// one gives itself, more give "<first>; <second>..." wrapping each pair.
Error mergeErr(std::initializer_list<Error> errors);

// Lexically cleans a slash-separated path: repeated separators collapse, "."
// elements go, ".." removes the element before it (at the root it is
// dropped), a trailing separator is dropped. "" gives ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty parts with "/" and cleans the result.
std::string JoinPath(std::string_view first, std::string_view second);

}  // namespace velmor::ipc
