// Annotations for clang's thread-safety analysis (-Wthread-safety): which
// lock guards a field, which locks a function needs, takes or gives back.
// With the analysis on, touching a GUARDED_BY field without its lock, or
// calling a REQUIRES function without the lock, does not compile. On
// compilers without the attributes every macro expands to nothing.
//
//   GUARDED_BY(mu)        a field read or written only with `mu` held
//   PT_GUARDED_BY(mu)     a pointer whose pointee is only touched with `mu`
//   REQUIRES(mu...)       the caller holds `mu` (the *Locked functions)
//   EXCLUDES(mu...)       the caller does not hold `mu` (the function takes it)
//   ACQUIRE / RELEASE     the function takes / gives back the capability
//   CAPABILITY(name)      a type whose objects are capabilities (a mutex)
//   SCOPED_CAPABILITY     an RAII type that holds a capability for its scope
//   ASSERT_CAPABILITY(mu) from here on the analysis takes `mu` as held
//   NO_THREAD_SAFETY_ANALYSIS   the function is not checked (say why)
#pragma once

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(guarded_by)
#define VELMOR_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef VELMOR_THREAD_ANNOTATION
#define VELMOR_THREAD_ANNOTATION(x)
#endif

#ifndef GUARDED_BY
#define GUARDED_BY(x) VELMOR_THREAD_ANNOTATION(guarded_by(x))
#endif

#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) VELMOR_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

#ifndef REQUIRES
#define REQUIRES(...) VELMOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif

#ifndef EXCLUDES
#define EXCLUDES(...) VELMOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

#ifndef ACQUIRE
#define ACQUIRE(...) VELMOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif

#ifndef RELEASE
#define RELEASE(...) VELMOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif

#ifndef CAPABILITY
#define CAPABILITY(x) VELMOR_THREAD_ANNOTATION(capability(x))
#endif

#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY VELMOR_THREAD_ANNOTATION(scoped_lockable)
#endif

#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) VELMOR_THREAD_ANNOTATION(assert_capability(x))
#endif

#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS VELMOR_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
