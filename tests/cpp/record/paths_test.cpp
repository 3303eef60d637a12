/*
 * Checks path handling as pure text work, on made-up paths. lexical_normalize removes dots,
 * doubled slashes and parent steps, and resolve_subtable combines a stored table reference with
 * the path of the table holding it and returns a normalised path.
 */
#include <gtest/gtest.h>

#include "core/record/paths.hpp"

namespace tessaryl::record {
namespace {

TEST(Paths, LexicalNormalize) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A parent step with nothing left to cancel is dropped, even in a relative path: a/../../b gives
  // b, where the standard library's lexically_normal would keep ../b.
  const Case cases[] = {
      {"/a/./b/../c/", "/a/c"},
      {"/..", "/"},
      {"a/../../b", "b"},
      {"", ""},
      {".", ""},
      {"/", "/"},
      {"//a//b//", "/a/b"},
      {"a/b/..", "a"},
      {"../../x", "x"},
      {"/a/b/../../..", "/"},
      {"./a/./b", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(lexical_normalize(c.in).string(), c.out) << c.in;
}

TEST(Paths, ResolveSubtable) {
  struct Case {
    const char* stored;
    const char* holder;
    const char* out;
  };
  // A reference that starts with the holder's own name is taken from the holder's parent, so
  // obs.ms is not doubled. The whole component must match: obs.msx goes below the holder.
  const Case cases[] = {
      // Two "./" groups: below the holder; one: below its parent.
      {"././ANTENNA", "/data/obs.ms", "/data/obs.ms/ANTENNA"},
      {"./././ANTENNA", "/data/obs.ms", "/data/obs.ms/ANTENNA"},
      {"./other.ms", "/data/obs.ms", "/data/other.ms"},
      {"./other.ms", "obs.ms", "other.ms"},
      {"./", "/data/obs.ms", "/data"},
      {".//abs/x", "/data/obs.ms", "/abs/x"},
      {"././/abs/./x", "/data/obs.ms", "/abs/x"},
      // Plain relative references.
      {"ANTENNA", "/data/obs.ms", "/data/obs.ms/ANTENNA"},
      {"obs.ms/ANTENNA", "/data/obs.ms", "/data/obs.ms/ANTENNA"},
      {"obs.ms", "/data/obs.ms", "/data/obs.ms"},
      {"obs.msx/ANTENNA", "/data/obs.ms", "/data/obs.ms/obs.msx/ANTENNA"},
      {"obs.ms/ANTENNA", "/data/obs.ms/", "/data/obs.ms/ANTENNA"},
      {"../x", "/data/obs.ms", "/data/x"},
      {"sub/../T", "rel/obs.ms", "rel/obs.ms/T"},
      // The holder's last component must be a name for the prefix rule.
      {"../T", "/data/a/..", "/T"},
      // Absolute references only get normalised.
      {"/x/./y/../z", "/data/obs.ms", "/x/z"},
      {"", "/data/obs.ms", "/data/obs.ms"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_subtable(c.stored, c.holder), c.out) << c.stored << " in " << c.holder;
}

}  // namespace
}  // namespace tessaryl::record
