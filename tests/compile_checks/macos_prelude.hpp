// Forced in front of a platform source (-include) to compile its macOS
// branches on Linux: the system headers come in first under Linux's own
// macros, then the few macOS-only declarations get stand-ins, and from there
// on the source sees __APPLE__ instead of __linux__. Headers it includes again
// are no-ops by their include guards. The result is only type-checked, never
// linked or run: the stand-ins' values are not macOS's.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// getpeereid(2) as BSD declares it, from libbsd.
#include <bsd/unistd.h>

// Socket and spawn flags that only macOS has.
#define SO_NOSIGPIPE 0x1022
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
extern "C" int posix_spawn_file_actions_addinherit_np(posix_spawn_file_actions_t* actions, int fd) noexcept;

// Linux's sockaddr_un has no length byte; the stand-in writes the family
// field, which is enough to type-check the assignment.
#define sun_len sun_family

#undef __linux__
#undef __linux
#undef linux
#define __APPLE__ 1
