#include <gtest/gtest.h>

#include <string>

#include "path.hpp"

namespace velmor::ipc {
namespace {

struct CleanCase {
  const char* in;
  const char* want;
};

TEST(PathTest, CleanResolvesElementsLexically) {
  const CleanCase cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"..", ".."},
      {"../", ".."},
      {"a/..", "."},
      {"a/../..", ".."},
      {"a/../../b", "../b"},
      {"../../a", "../../a"},
      {"a/b/..", "a"},  // no trailing separator left behind
      {"a/", "a"},
      {"a//b///c", "a/b/c"},
      {"a/./b/.", "a/b"},
      {"...", "..."},  // an ordinary name
      {"/", "/"},
      {"//", "/"},
      {"///", "/"},
      {"//x//", "/x"},  // a leading "//" is no root name
      {"/..", "/"},     // ".." at the root stays at the root
      {"/../../x", "/x"},
      {"/tmp/./velmor-ipc-1-2.sock", "/tmp/velmor-ipc-1-2.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << '"' << c.in << '"';
}

struct JoinCase {
  const char* first;
  const char* second;
  const char* want;
};

TEST(PathTest, JoinSkipsEmptyPartsAndCleans) {
  const JoinCase cases[] = {
      {"", "", ""},  // nothing to join: empty, not "."
      {"", "b/", "b"},
      {"a/", "", "a"},
      {"/tmp/", "x.sock", "/tmp/x.sock"},  // TMPDIR with a trailing slash
      {"/tmp//", "/x.sock", "/tmp/x.sock"},
      {"a", "/b", "a/b"},  // an absolute second part is appended, not a new root
      {"/a/b", "../c", "/a/c"},
      {"a", "..", "."},
      {"/", "..", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.first, c.second), c.want) << '"' << c.first << "\" + \"" << c.second << '"';
  }
}

// The paths a program lookup tries keep every element: the system resolves
// "..", through links where there are any.
TEST(PathTest, AppendKeepsEveryElement) {
  const JoinCase cases[] = {
      {"", "prog", "prog"},
      {".", "prog", "./prog"},
      {"/usr/bin", "sh", "/usr/bin/sh"},
      {"/usr/bin/", "sh", "/usr/bin/sh"},
      {"/work", "sub/../prog", "/work/sub/../prog"},
      {"/", "x", "/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppendPath(c.first, c.second), c.want) << '"' << c.first << "\" + \"" << c.second << '"';
  }
}

}  // namespace
}  // namespace velmor::ipc
