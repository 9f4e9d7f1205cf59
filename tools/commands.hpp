// The subcommands; each returns the tool's exit status.
#pragma once

#include "options.hpp"

namespace velmor::cli {

int RunCall(const CallCommand& call);
int RunDescribe(const DescribeCommand& describe);
int RunShow(const ShowCommand& show);
int RunReplay(const ReplayCommand& replay);

}  // namespace velmor::cli
