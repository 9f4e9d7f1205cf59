// The platform seam: every POSIX process, signal and socket call of the
// library goes through here.
//
// Internal to the library. This header uses standard C++ types only; the
// system headers, and every difference between Linux and macOS (close-on-exec
// at creation, SIGPIPE suppression, peer credentials, descriptor inheritance
// on spawn, signal numbering), stay inside the *_posix.cpp files. fd.hpp,
// socket.hpp and process.hpp hold its parts; this header gathers them.
//
// Every descriptor created here is close-on-exec, so a child started by
// anyone in this process inherits neither a listener nor a connection.
//
// Threading: the free functions may be called from any thread. Each class
// states its own rules below. Errors are `Error` values; nothing throws
// except std::bad_alloc.
#pragma once

#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
