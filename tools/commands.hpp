// The subcommands; each returns the tool's exit status.
#pragma once

#include "options.hpp"

namespace velmor::cli {

int RunCall(const CallCommand& call);
int RunDescribe(const DescribeCommand& describe);

}  // namespace velmor::cli
