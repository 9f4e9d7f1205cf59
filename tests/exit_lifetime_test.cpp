// A connection (or a parent or child object) held in a static is destroyed
// at exit, after the library's own function-local statics, such as the
// errors every call gets at the connection's end: its teardown must not use
// them once they are gone. Each case runs in a fresh process, so the
// library's statics are made after the holder and go before it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "connection/connection.hpp"
#include "platform/platform.hpp"

namespace velmor::ipc {
namespace {

// At namespace scope: made before any function-local static of the
// library, so destroyed after all of them.
std::unique_ptr<Connection> gHeldUntilExit;

TEST(ExitLifetimeTest, ConnectionHeldInAStaticEndsCleanlyAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto pair = platform::SocketPair();
        if (!pair) std::exit(3);
        gHeldUntilExit = std::make_unique<Connection>(Registry{}, "/unused.sock", Context());
        gHeldUntilExit->attachConn(std::make_unique<platform::UnixConn>(std::move(pair->first)));
        // A call still waiting at exit: the connection's end fails it with
        // the termination error, and closing refuses lines with the closed
        // connection's error. Both exist by now.
        CallFuture pending = gHeldUntilExit->CallAsync("Peer.Never");
        (void)ErrIpcTerminated();
        (void)platform::ErrClosedConn();
        (void)ErrContextCanceled();
        (void)ErrContextDeadlineExceeded();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmor::ipc
