// The answers of --serve FILE.json: the endpoints the tool publishes to the
// child, each method answering the same values whatever it is given.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "velmor/ipc/endpoint.hpp"

namespace velmor::cli {

// The registry for `json`, the text of the file (`name` words messages).
// A failure is the text to show the user.
std::expected<velmor::ipc::Registry, std::string> CannedAnswers(std::string_view name, std::string_view json);

}  // namespace velmor::cli
