/*
 * Checks that wrapping builds the text from the outside in and that a kind is still found beneath
 * it.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace quillsum {
namespace {

TEST(error, wrapPrefixesAndKeepsCauseReachable) {
  const error inner = error::canceled();
  // Two layers, so is() has to follow the chain past the first cause to find canceled.
  const error outer = error::wrap("读取待处理记录", error::wrap("x", inner));
  EXPECT_EQ(outer.text(), "读取待处理记录: x: context canceled");
  EXPECT_TRUE(outer.is(errorKind::canceled));
  EXPECT_FALSE(outer.is(errorKind::helpRequested));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "x: context canceled");
}

TEST(error, plainErrorHasNoCause) {
  const error e = error::make("下载长度不符: got=1 expected=2");
  EXPECT_EQ(e.cause(), nullptr);
  EXPECT_FALSE(e.is(errorKind::canceled));
  EXPECT_TRUE(e.is(errorKind::plain));
}

}  // namespace
}  // namespace quillsum
