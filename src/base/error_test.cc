/*
 * Checks that a fixed error is recognised by identity, not text, through nested wraps and joins,
 * and that TRY leaves the function at the first failure.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error ErrSample = Error::Fixed("sample: fixed");
const Error ErrOther = Error::Fixed("sample: other");

Result<int> half(int n) {
  if (n % 2) return Fail(Errorf("odd: {}", n));
  return n / 2;
}

Result<int> quarter(int n) {
  int h = TRY(half(n));
  return TRY(half(h));
}

TEST(Error, FixedErrorsAreFoundThroughWrapsAndJoins) {
  Error wrapped = Wrapf(Wrapf(ErrSample, "inner: {}", ErrSample), "outer: {}", ErrSample);
  EXPECT_EQ(wrapped.message(), "outer: sample: fixed");
  EXPECT_TRUE(Is(wrapped, ErrSample));
  EXPECT_FALSE(Is(wrapped, ErrOther));
  // A plain error with the same text is not the fixed one.
  EXPECT_FALSE(Is(Error("sample: fixed"), ErrSample));

  Error joined = Error::Join({Error("first"), wrapped});
  EXPECT_EQ(joined.message(), "first\nouter: sample: fixed");
  EXPECT_TRUE(Is(joined, ErrSample));
  // A join of one error adds no wrapper.
  EXPECT_EQ(Error::Join({ErrOther}).message(), "sample: other");
}

TEST(Error, TryReturnsEarly) {
  EXPECT_EQ(quarter(8).value(), 2);
  // half(6) gives 3, then half(3) fails, so the second TRY passes that error on; quarter(1) below
  // already fails at the first.
  EXPECT_EQ(quarter(6).error().message(), "odd: 3");
  EXPECT_EQ(fmt::format("{}", quarter(1).error()), "odd: 1");
}

}  // namespace
}  // namespace base
