/*
 * Checks how errors are built, combined and searched. Wrap puts a context before one cause, Join
 * combines two errors, and mergeErr reduces a list that may contain absent ones. Searches with Is
 * and FindWaitStatus go down through the causes, while message, kind and remoteKind describe the
 * outermost error. Many expectations therefore compare both views: a wrapper or a join can report
 * kind Other and still match the kind of a cause.
 */
#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

#include "merge_err.hpp"
#include "velmor/ipc/error.hpp"

namespace velmor::ipc {
namespace {

// An absent error is one null handle, and a copy shares the representation.
static_assert(sizeof(Error) == sizeof(std::shared_ptr<int>));
// Standard containers such as std::vector move their elements when they grow only if the move
// cannot throw; otherwise they copy whatever can be copied.
static_assert(std::is_nothrow_move_constructible_v<Error> && std::is_nothrow_default_constructible_v<Error>);

using Kind = Error::Kind;

TEST(ErrorTest, WrapKeepsCauseAndAddsTheSeparator) {
  Error leaf = Error::FromWaitStatus("exit status 3", WaitStatus{.exitCode = 3});
  Error wrapped = Error::Wrap("cmd wait", leaf);
  EXPECT_EQ(wrapped.message(), "cmd wait: exit status 3");
  ASSERT_EQ(wrapped.causes().size(), 1u);
  // Is looks from the outer error towards its causes, so the wrapper matches the leaf but the leaf
  // does not match the wrapper.
  EXPECT_TRUE(wrapped.Is(leaf));
  EXPECT_FALSE(leaf.Is(wrapped));
  ASSERT_TRUE(wrapped.FindWaitStatus().has_value());
  EXPECT_EQ(wrapped.FindWaitStatus()->exitCode, 3);

  // Each layer adds its own context and one ": ", so the contexts read from the outermost to the
  // innermost.
  Error layered = Error::Wrap("send call", Error::Wrap("write message", Error::New("broken pipe")));
  EXPECT_EQ(layered.message(), "send call: write message: broken pipe");
  // A context built at run time and a present cause with an empty message.
  EXPECT_EQ(Error::Wrap("send response for id=" + std::to_string(7), Error::New("")).message(),
            "send response for id=7: ");

  // Nothing to wrap: the context alone, no separator, no cause.
  Error bare = Error::Wrap("accept timeout", Error());
  EXPECT_TRUE(bare);
  EXPECT_EQ(bare.message(), "accept timeout");
  EXPECT_TRUE(bare.causes().empty());
}

TEST(ErrorTest, JoinNamesBothAndAbsentIsFalse) {
  Error joined = Error::Join(Error::New("a"), Error::New("b"));
  EXPECT_EQ(joined.message(), "a; b");
  EXPECT_EQ(joined.causes().size(), 2u);
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(Error::New(""));  // present with an empty message
}

TEST(ErrorTest, MergeErrSkipsAbsentErrorsAndKeepsEachPart) {
  // An empty list and a list of only absent errors both merge to an absent error, so callers can
  // test the result directly for success.
  EXPECT_FALSE(mergeErr({}));
  EXPECT_FALSE(mergeErr({Error(), Error()}));
  Error a = Error::New("send SIGINT: os: process already finished");
  Error b = Error::Wrap("cmd wait", Error::FromWaitStatus("exit status 3", WaitStatus{.exitCode = 3}));
  Error single = mergeErr({Error(), a, Error()});
  // A match in both directions rules out a wrapper, which would match its cause in one direction
  // only.
  EXPECT_TRUE(single.Is(a) && a.Is(single)) << "one error is returned itself, not wrapped";
  Error merged = mergeErr({a, Error(), b, Error::New("c")});
  // The absent entry leaves no empty part or doubled "; " in the text, and the second part keeps
  // the ": " of its own wrapping.
  EXPECT_EQ(merged.message(), "send SIGINT: os: process already finished; cmd wait: exit status 3; c");
  EXPECT_TRUE(merged.Is(a));
  EXPECT_TRUE(merged.Is(b));
  // The status lies below both the merge and the wrapper "cmd wait", so the search has to pass
  // through more than one level.
  ASSERT_TRUE(merged.FindWaitStatus());
  EXPECT_EQ(merged.FindWaitStatus()->exitCode, 3);
}

TEST(ErrorTest, KindIsSetWhereMadeAndKeptByWrapping) {
  EXPECT_EQ(Error().kind(), Kind::Other);
  EXPECT_FALSE(Error().Is(Kind::Other)) << "an absent error matches no kind";
  EXPECT_EQ(Error::New("x").kind(), Kind::Other);
  EXPECT_EQ(Error::FromErrno("read: reset", 104).kind(), Kind::Other);

  Error remote = Error::New("remote error: bad div", Kind::Remote);
  // No kind is given to Wrap here, so the wrapper takes Remote over from its cause.
  Error typed = Error::Wrap("call to TsIpcApi.Div failed", remote);
  EXPECT_EQ(typed.message(), "call to TsIpcApi.Div failed: remote error: bad div");
  EXPECT_EQ(typed.kind(), Kind::Remote);
  EXPECT_TRUE(typed.Is(Kind::Remote));
  EXPECT_FALSE(typed.Is(Kind::Terminated));

  // A wrapper may set a kind of its own; the cause's is still found.
  Error relabelled = Error::Wrap("ipc internal error", remote, Kind::Other);
  EXPECT_EQ(relabelled.kind(), Kind::Other);
  EXPECT_TRUE(relabelled.Is(Kind::Remote));
  // With no cause to take a kind from, the wrapper has the kind it is given, or Other by default.
  EXPECT_EQ(Error::Wrap("no cause", Error(), Kind::Busy).kind(), Kind::Busy);
  EXPECT_EQ(Error::Wrap("no cause", Error()).kind(), Kind::Other);
}

TEST(ErrorTest, RemoteKindIsASecondPropertyOfRemoteErrors) {
  // The second argument becomes the remote kind, while kind() itself stays Remote. Is(Kind)
  // accepts either of the two.
  Error missing = Error::Remote("remote error: find method: method not found: X", Kind::MethodNotFound);
  EXPECT_EQ(missing.kind(), Kind::Remote);
  EXPECT_EQ(missing.remoteKind(), Kind::MethodNotFound);
  EXPECT_TRUE(missing.Is(Kind::Remote));
  EXPECT_TRUE(missing.Is(Kind::MethodNotFound));
  EXPECT_FALSE(missing.Is(Kind::BadArguments));
  EXPECT_FALSE(missing.Is(Kind::Other)) << "a remote error is not of kind Other";
  // Busy is an ordinary kind here, so remoteKind() does not repeat it and gives Other.
  EXPECT_EQ(Error::New("x", Kind::Busy).remoteKind(), Kind::Other);
  EXPECT_EQ(Error().remoteKind(), Kind::Other);

  // A wrapper with a kind of its own has no remote kind itself; the cause's
  // is still found.
  Error relabelled = Error::Wrap("ipc internal error", missing, Kind::Other);
  EXPECT_EQ(relabelled.remoteKind(), Kind::Other);
  EXPECT_TRUE(relabelled.Is(Kind::MethodNotFound));

  Error failed = Error::Remote("remote error: no", Kind::MethodFailed);
  // Both sides are Remote, so the join keeps that kind, but their remote kinds differ and it
  // reports Other for those. Is still finds each one in the causes, so it is the call to use on
  // joined errors.
  Error both = Error::Join(missing, failed);
  EXPECT_EQ(both.kind(), Kind::Remote);
  EXPECT_EQ(both.remoteKind(), Kind::Other) << "two remote kinds make none";
  EXPECT_TRUE(both.Is(Kind::MethodNotFound) && both.Is(Kind::MethodFailed));
  EXPECT_EQ(Error::Join(failed, failed).remoteKind(), Kind::MethodFailed);
}

TEST(ErrorTest, JoinedKindIsSharedOrOther) {
  Error pending = Error::New("there are calls pending", Kind::Busy);
  Error processing = Error::New("there are calls processing", Kind::Busy);
  Error terminated = Error::New("call cancelled due to ipc termination", Kind::Terminated);
  EXPECT_EQ(Error::Join(pending, processing).kind(), Kind::Busy);
  // Busy and Terminated have no kind in common, so the merged error reports Other; a switch on
  // kind() would miss both, but Is finds each of them.
  Error mixed = mergeErr({pending, terminated});
  EXPECT_EQ(mixed.kind(), Kind::Other);
  EXPECT_TRUE(mixed.Is(Kind::Busy));
  EXPECT_TRUE(mixed.Is(Kind::Terminated));
  EXPECT_FALSE(mixed.Is(Kind::Remote));
}

TEST(ErrorTest, ContextSentinelsHaveTheirTextsAndKinds) {
  EXPECT_EQ(ErrContextCanceled().message(), "context canceled");
  EXPECT_EQ(ErrContextCanceled().kind(), Kind::Canceled);
  EXPECT_EQ(ErrContextDeadlineExceeded().message(), "context deadline exceeded");
  EXPECT_EQ(ErrContextDeadlineExceeded().kind(), Kind::DeadlineExceeded);
  // The two sentinels are told apart by Is, so a canceled context does not pass for an expired
  // deadline.
  EXPECT_FALSE(ErrContextCanceled().Is(ErrContextDeadlineExceeded()));
}

}  // namespace
}  // namespace velmor::ipc
