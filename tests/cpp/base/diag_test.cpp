#include "base/diag.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <limits>
#include <variant>

namespace orlix {
namespace {

// Stand-ins shaped like the error types the libraries print, so the rules are checked on the system's own
// examples.
struct OutOfBounds {
  std::vector<std::uint64_t> index, shape;
};
struct IncompatibleSlice {
  std::pair<std::uint64_t, std::uint64_t> range;
  std::vector<std::uint64_t> shape;
};
struct Overflow {
  const char* reason;
};
struct StorageError {
  std::string reason;
};
struct ConvergenceError {
  std::uint64_t max_iters;
  double residual, tol;
};
using LayoutError = std::variant<OutOfBounds, IncompatibleSlice, Overflow, StorageError, ConvergenceError>;

void write_diag(DiagFormatter& f, const LayoutError& e) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, OutOfBounds>) {
          f.record("OutOfBounds").field("index", v.index).field("shape", v.shape).finish();
        } else if constexpr (std::is_same_v<T, IncompatibleSlice>) {
          f.record("IncompatibleSlice").field("range", v.range).field("shape", v.shape).finish();
        } else if constexpr (std::is_same_v<T, Overflow>) {
          f.record("Overflow").field("reason", v.reason).finish();
        } else if constexpr (std::is_same_v<T, StorageError>) {
          f.record("StorageError").field("reason", v.reason).finish();
        } else {
          f.record("ConvergenceError")
              .field("max_iters", v.max_iters)
              .field("residual", v.residual)
              .field("tol", v.tol)
              .finish();
        }
      },
      e);
}

// A nested enumeration with unnamed payloads, like the runtime's errors.
struct Failure {
  const char* name;
  std::variant<std::monostate, std::string, const Failure*> payload;
};

void write_diag(DiagFormatter& f, const Failure& e) {
  if (std::holds_alternative<std::monostate>(e.payload)) {
    f.raw(e.name);
  } else if (auto* text = std::get_if<std::string>(&e.payload)) {
    f.tuple(e.name).item(*text).finish();
  } else {
    f.tuple(e.name).item(*std::get<const Failure*>(e.payload)).finish();
  }
}

TEST(Diag, LayoutErrorFormsOfTheSystem) {
  struct Case {
    LayoutError error;
    const char* compact;
  } cases[] = {
      {OutOfBounds{{2, 0}, {2, 3}}, "OutOfBounds { index: [2, 0], shape: [2, 3] }"},
      {OutOfBounds{{}, {}}, "OutOfBounds { index: [], shape: [] }"},
      {Overflow{"layout shape product"}, "Overflow { reason: \"layout shape product\" }"},
      {IncompatibleSlice{{3, 7}, {5}}, "IncompatibleSlice { range: (3, 7), shape: [5] }"},
      {StorageError{"storage length 5 does not cover layout physical offsets 0..=5"},
       "StorageError { reason: \"storage length 5 does not cover layout physical offsets 0..=5\" }"},
      {ConvergenceError{100, 1e-5, 0.25}, "ConvergenceError { max_iters: 100, residual: 1e-5, tol: 0.25 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(diag_string(c.error), c.compact);
}

TEST(Diag, FloatsUseTheShortestDigitsAndSwitchToExponentsOutsideTheRange) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.25, "0.25"},
      {1e-5, "1e-5"},
      {2.5e16, "2.5e16"},
      {1e16, "1e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e-4, "0.0001"},
      {0.00009999, "9.999e-5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100.0"},
      {123456.789, "123456.789"},
      {-2.5, "-2.5"},
      {-1.5e-7, "-1.5e-7"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e308"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(diag_string(c.value), c.text) << c.text;
}

TEST(Diag, TheDisplayFormIsPositionalAndDropsTheFractionOfIntegralValues) {
  struct Case {
    double value;
    std::string text;
  } cases[] = {
      {2.0, "2"},
      {-1.0, "-1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, std::string("0.") + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(orlix::plain_f64(c.value), c.text) << c.text;
  EXPECT_EQ(orlix::plain_f64(DBL_MAX).size(), 309u);
}

TEST(Diag, TextsAreQuotedWithEscapes) {
  struct Case {
    std::string text;
    const char* shown;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},                    // a control character beyond ASCII
      {"caf\xc3\xa9 \xe2\x86\x92 '", "\"caf\xc3\xa9 \xe2\x86\x92 '\""},  // printable text and quotes stay
  };
  for (const auto& c : cases) EXPECT_EQ(diag_string(c.text), c.shown);
}

TEST(Diag, CommonValues) {
  EXPECT_EQ(diag_string(std::vector<std::uint64_t>{}), "[]");
  EXPECT_EQ(diag_string(std::vector<int>{-1, 2}), "[-1, 2]");
  EXPECT_EQ(diag_string(std::optional<int>{}), "None");
  EXPECT_EQ(diag_string(std::optional<std::uint32_t>{7}), "Some(7)");
  EXPECT_EQ(diag_string(true), "true");
  EXPECT_EQ(diag_string(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(diag_string(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(diag_string(std::vector<std::vector<int>>{{1}, {}}), "[[1], []]");
  std::string out;
  DiagFormatter f(out);
  f.tuple().finish();
  f.raw(" ");
  f.record("Unit").finish();
  EXPECT_EQ(out, "() Unit");
}

TEST(Diag, NestedPayloadsAndTheirPrettyForm) {
  const Failure panicked{"Panicked", {}};
  const Failure spawn{"SpawnFailed", &panicked};
  const Failure queue_full{"QueueFull", {}};
  const Failure scheduler{"SchedulerError", &queue_full};
  const Failure system{"SystemFailure", std::string("bad \"state\"")};
  const Failure nested{"SchedulerError", &system};

  EXPECT_EQ(diag_string(panicked), "Panicked");
  EXPECT_EQ(diag_string(spawn), "SpawnFailed(Panicked)");
  EXPECT_EQ(diag_string(nested), "SchedulerError(SystemFailure(\"bad \\\"state\\\"\"))");

  EXPECT_EQ(diag_string(panicked, true), "Panicked");
  EXPECT_EQ(diag_string(scheduler, true), "SchedulerError(\n    QueueFull,\n)");
  EXPECT_EQ(diag_string(nested, true),
            "SchedulerError(\n    SystemFailure(\n        \"bad \\\"state\\\"\",\n    ),\n)");
}

TEST(Diag, PrettyFormOfRecordsAndLists) {
  EXPECT_EQ(diag_string(LayoutError{OutOfBounds{{2, 0}, {}}}, true),
            "OutOfBounds {\n    index: [\n        2,\n        0,\n    ],\n    shape: [],\n}");
  EXPECT_EQ(diag_string(LayoutError{IncompatibleSlice{{3, 7}, {5}}}, true),
            "IncompatibleSlice {\n    range: (\n        3,\n        7,\n    ),\n    shape: [\n        5,\n    ],\n}");
}

TEST(Diag, OperatingSystemErrors) {
  EXPECT_EQ(diag_string(platform::OsError{EAGAIN}),
            "Os { code: 11, kind: WouldBlock, message: \"Resource temporarily unavailable\" }");
}

std::string caught(void (*raise)()) {
  try {
    raise();
  } catch (const InvariantFailure& failure) {
    return failure.message();
  }
  return "<nothing raised>";
}

TEST(Diag, FailuresShowTheDiagnosticForms) {
  EXPECT_EQ(caught([] {
              expectation_failure_with("orlix-zuna reshape validation failed",
                                       LayoutError{Overflow{"layout shape product"}});
            }),
            "orlix-zuna reshape validation failed: Overflow { reason: \"layout shape product\" }");
  EXPECT_EQ(caught([] {
              check_eq(std::vector<std::uint64_t>{2, 3}, std::vector<std::uint64_t>{3, 2}, "shapes must agree");
            }),
            "assertion `left == right` failed: shapes must agree\n  left: [2, 3]\n right: [3, 2]");
  EXPECT_EQ(caught([] { check_eq(4, 4, "equal"); }), "<nothing raised>");

  Expected<int, LayoutError> good(5);
  EXPECT_EQ(expect_ok(good, "unused"), 5);
  EXPECT_EQ(caught([] {
              Expected<int, LayoutError> bad = Unexpected(LayoutError{OutOfBounds{{2, 0}, {2, 3}}});
              expect_ok(bad, "index check");
            }),
            "index check: OutOfBounds { index: [2, 0], shape: [2, 3] }");
}

}  // namespace
}  // namespace orlix
