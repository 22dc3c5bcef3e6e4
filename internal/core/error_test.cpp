/*
 * Checks error chains built through TRY and TRY_WRAP. failing returns a root error with an
 * identity, wrapsOnce and wrapsTwice each wrap it under one more message, and passesThrough
 * forwards it unchanged. So the final Text joins three messages, message() keeps only the
 * outermost one, and Is still finds the root identity two wraps down.
 */
#include "internal/core/error.h"

#include <gtest/gtest.h>

namespace navoq::core {
namespace {

inline constexpr ErrorId kErrTestRoot{"test root"};
inline constexpr ErrorId kErrOther{"other"};

struct HttpDetail {
  int status;
};

Result<int> failing() { return Fail(Error(kErrTestRoot, "连接被拒绝")); }

Result<int> wrapsOnce() {
  // Because failing always fails, this returns the wrapped error here, and the v + 1 path never
  // runs in these tests.
  int v = TRY_WRAP(failing(), "读取知识库失败");
  return v + 1;
}

Result<int> wrapsTwice() {
  int v = TRY_WRAP(wrapsOnce(), "初始化数据库连接池失败");
  return v;
}

Status passesThrough() {
  TRY(wrapsTwice());
  return Ok();
}

TEST(Error, ChainKeepsCauseAndIdentity) {
  Status s = passesThrough();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "初始化数据库连接池失败: 读取知识库失败: 连接被拒绝");
  EXPECT_EQ(s.error().message(), "初始化数据库连接池失败");
  EXPECT_TRUE(Is(s.error(), kErrTestRoot));
  EXPECT_FALSE(Is(s.error(), kErrOther));
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->Text(), "读取知识库失败: 连接被拒绝");
}

TEST(Error, DetailsAreFoundThroughWraps) {
  Error user(std::string("知识库不存在"));
  user.WithDetail(HttpDetail{404});
  Error wrapped = Wrap("外层", Wrap("中层", user));
  const HttpDetail* d = As<HttpDetail>(wrapped);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status, 404);
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

TEST(Error, CauseInsideMessage) {
  Error cause(kErrOther, "磁盘已满");
  Error e("写入 磁盘已满 之后失败");
  // Text then stops at e, so the cause's message is not added a second time, while Is still
  // reaches the cause's identity.
  e.WithCauseInMessage(cause);
  EXPECT_EQ(e.Text(), "写入 磁盘已满 之后失败");
  EXPECT_TRUE(Is(e, kErrOther));
  // Wrapping it again appends only once.
  EXPECT_EQ(Wrap("外层", e).Text(), "外层: 写入 磁盘已满 之后失败");
}

TEST(Error, OfUsesIdentityName) {
  Error e = Error::Of(kErrCanceled);
  EXPECT_EQ(e.Text(), "context canceled");
  EXPECT_TRUE(Is(e, kErrCanceled));
  EXPECT_EQ(fmt::format("x: {}", Wrap("a", e)), "x: a: context canceled");
}

}  // namespace
}  // namespace navoq::core
