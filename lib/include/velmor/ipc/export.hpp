// VELMOR_IPC_EXPORT marks the classes and functions a shared velmor-ipc
// exports. The library is compiled with hidden visibility, so its internals
// stay out of the shared object's symbol table; what the public headers
// declare and users call (directly or from the headers' inline code) carries
// this mark. The same attribute serves building and using the library, and
// changes nothing in a static build.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
// The standard attribute spelling, so it may follow [[nodiscard]] and the
// like in a class head.
#define VELMOR_IPC_EXPORT [[gnu::visibility("default")]]
// For the library's own types nested in an exported class (its Impl or Rep),
// at their definition: a nested type otherwise takes the visibility of the
// class around it, and every member of it would be exported.
#define VELMOR_IPC_HIDDEN [[gnu::visibility("hidden")]]
#else
#define VELMOR_IPC_EXPORT
#define VELMOR_IPC_HIDDEN
#endif
