// Whole files in and out, with the failure worded for the user.
#pragma once

#include <expected>
#include <span>
#include <string>

namespace velmor::cli {

// The contents of `path`; "-" reads standard input.
std::expected<std::string, std::string> ReadWholeFile(const std::string& path);
// Replaces the contents of `path` with `bytes`.
std::expected<void, std::string> WriteWholeFile(const std::string& path, std::span<const unsigned char> bytes);

}  // namespace velmor::cli
