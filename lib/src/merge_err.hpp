// Joining the errors of several steps into one, for the library's own use
// (the parent's Wait collects its failures this way). Users join two errors
// with Error::Join.
#pragma once

#include <initializer_list>

#include "velmor/ipc/error.hpp"

namespace velmor::ipc {

// Joins errors in order, skipping absent ones: none gives an absent error,
// one gives itself, more give "<first>; <second>..." wrapping each pair (see
// Error::Join).
Error mergeErr(std::initializer_list<Error> errors);

}  // namespace velmor::ipc
