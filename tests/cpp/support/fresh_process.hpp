// Runs a check in a child process of its own (a gtest death-test child), so that what it does to the process
// (an address-space limit, a failed global, a lasting hook) ends with it. The check returns true when all held;
// REQUIRE inside it prints the failed condition and returns false.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

template <class Check>
void in_fresh_process(const Check& check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT({ std::_Exit(check() ? 0 : 1); }, ::testing::ExitedWithCode(0), "");
}

#define REQUIRE(cond)                                                  \
  do {                                                                 \
    if (!(cond)) {                                                     \
      std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return false;                                                    \
    }                                                                  \
  } while (0)
