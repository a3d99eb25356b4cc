#include "base/failure.hpp"

#include <gtest/gtest.h>

namespace {

std::string caught(void (*raise)()) {
  try {
    raise();
  } catch (const orlix::InvariantFailure& failure) {
    return failure.message();
  }
  return "<nothing raised>";
}

TEST(FailureTexts, EachKindFormatsItsMessage) {
  EXPECT_EQ(caught([] { orlix::invariant_failure("Dwellmire allocation failed in CpuStorage"); }),
            "Dwellmire allocation failed in CpuStorage");
  EXPECT_EQ(caught([] { orlix::expectation_failure("orlix-zuna reshape validation failed", "Overflow"); }),
            "orlix-zuna reshape validation failed: Overflow");
  EXPECT_EQ(caught([] { orlix::equality_failure("shapes must agree", "[2, 3]", "[3, 2]"); }),
            "assertion `left == right` failed: shapes must agree\n  left: [2, 3]\n right: [3, 2]");
}

TEST(FailureTexts, AllocationFailureEndsTheProcessWithTheByteCount) {
  EXPECT_DEATH(orlix::allocation_failure_abort(4096), "^memory allocation of 4096 bytes failed\n$");
}

}  // namespace
