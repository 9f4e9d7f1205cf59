// Runs test code on a thread with the stack secondary threads get on macOS
// (512 KiB), where deep nesting must not turn into native recursion.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

namespace velmor::ipc::test_support {

inline void runOnSmallStack(void* (*fn)(void*), void* arg = nullptr) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, fn, arg), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace velmor::ipc::test_support
