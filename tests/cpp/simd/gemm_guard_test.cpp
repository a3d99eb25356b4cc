// The row-update product's entries touch only the elements their operands address. A, B and C each end flush
// against an inaccessible page, so a load or store of one element past an operand's end faults: the rows that a
// short group of rows would add past A's last one, the depths past B's last row, a vector past C's last column.
// Every member this processor runs, over shapes at every remainder of the lane widths and every operand layout,
// against the row updates one at a time (gemm_row_update_reference).
//
// Each shape runs in a child process; before each call the child names it on its error stream, which the failure
// report shows, so the last name there is the entry that faulted.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gemm_support.hpp"
#include "guarded_doubles.hpp"
#include "simd/gemm.hpp"
#include "simd/isa.hpp"

namespace {

using namespace gemm_test;
using orlix::test::GuardedDoubles;
using u64 = std::uint64_t;
using i64 = std::int64_t;

constexpr Lay kLays[] = {Lay::RowMajor, Lay::ColMajor, Lay::NoUnitStride};

// An operand's `rows` x `cols` values laid out as `lay` in guarded memory, the doubles between its elements NaN
// (a kernel that reads one of them in place of an element shows it in C).
struct GuardedOperand {
  GuardedOperand(const std::vector<double>& values, u64 rows, u64 cols, Lay lay)
      : layout(layout_of(rows, cols, lay)), mem(layout.extent) {
    for (std::size_t i = 0; i < mem.size(); ++i) mem[i] = kNaN;
    place(values, rows, cols, layout, mem.data());
  }
  Layout layout;
  GuardedDoubles mem;
};

// C (m x n, rows one after the other) in guarded memory, starting from `from`; `c_zero` runs write it unread.
struct GuardedC {
  explicit GuardedC(const std::vector<double>& from) : mem(from.size()) { reset(from); }
  void reset(const std::vector<double>& from) {
    for (std::size_t i = 0; i < from.size(); ++i) mem[i] = from[i];
  }
  std::vector<double> values() const { return {mem.data(), mem.data() + mem.size()}; }
  GuardedDoubles mem;
};

// Runs every entry of every member on one shape, all layouts of A and B; returns false on a wrong result
// (reported on the error stream).
bool check_shape(u64 m, u64 k, u64 n) {
  auto a = random_values(m * k, 7 + m * 31 + k * 5 + n, 0.25);
  const auto b = random_values(k * n, 11 + k * 17 + n);
  const auto c0 = random_values(m * n, 13 + m + n * 3);
  a[(m / 2) * k + k / 2] = kNaN;  // a NaN of A is not skipped
  bool ok = true;
  for (Lay a_lay : kLays) {
    const GuardedOperand ga(a, m, k, a_lay);
    for (Lay b_lay : kLays) {
      const GuardedOperand gb(b, k, n, b_lay);
      for (tavrel::Isa isa : tavrel::runnable_isas()) {
        const tavrel::GemmKernels& kernels = tavrel::kGemmKernels[isa];
        const unsigned lanes = tavrel::isa_lanes(isa);
        const std::string what = std::string(tavrel::isa_name(isa)) + ", A " + name_of(a_lay) + ", B " + name_of(b_lay);
        auto args = [&](double* c, bool c_zero) {
          tavrel::GemmRowUpdateArgs g{ga.mem.data(), ga.layout.rs, ga.layout.cs, gb.mem.data(), gb.layout.rs, c,
                                      static_cast<i64>(n), m, k, n};
          g.b_cs = gb.layout.cs;
          g.c_zero = c_zero;
          return g;
        };
        std::vector<double> want = c0, want_from_zero(m * n, 0.0);
        tavrel::gemm_row_update_reference(args(want.data(), false), static_cast<int>(lanes));
        tavrel::gemm_row_update_reference(args(want_from_zero.data(), false), static_cast<int>(lanes));

        GuardedC c(c0);
        auto run = [&](const char* entry, bool c_zero, auto&& call) {
          std::fprintf(stderr, "%s%s: %s\n", entry, c_zero ? " from +0.0" : "", what.c_str());
          c.reset(c0);
          call(args(c.mem.data(), c_zero));
          const ::testing::AssertionResult same = bits_equal(c.values(), c_zero ? want_from_zero : want);
          if (!same) {
            std::fprintf(stderr, "  wrong result: %s\n", same.message());
            ok = false;
          }
        };
        run("row_update", false, [&](const tavrel::GemmRowUpdateArgs& g) { kernels.row_update(g); });
        // The unpacked entries take a B whose columns are not stride 1 on narrow products only.
        if (gb.layout.cs == 1 || tavrel::narrow_product(m, n, lanes)) {
          for (bool c_zero : {false, true})
            run("row_update_small", c_zero, [&](const tavrel::GemmRowUpdateArgs& g) { kernels.row_update_small(g); });
        }
        if (n == 1 && gb.layout.cs == 1) {
          run("matvec", false, [&](const tavrel::GemmRowUpdateArgs& g) { kernels.matvec(g, 0, m); });
        }
        if (kernels.turn_b != nullptr) {
          // B's rows, one after the other, into guarded memory of exactly their size.
          std::fprintf(stderr, "turn_b: %s\n", what.c_str());
          GuardedDoubles rows(k * n);
          kernels.turn_b(args(c.mem.data(), false), 0, k, rows.data());
          const ::testing::AssertionResult same =
              bits_equal(std::vector<double>(rows.data(), rows.data() + rows.size()), b);
          if (!same) {
            std::fprintf(stderr, "  wrong rows of B: %s\n", same.message());
            ok = false;
          }
        }
      }
    }
  }
  return ok;
}

struct Shapes {
  const char* what;
  std::vector<u64> ms, ks, ns;
};

TEST(GemmGuardDeathTest, NoEntryReadsOrWritesPastItsOperands) {
  const Shapes tables[] = {
      // The narrow kernel and its neighbours: every row count up to two groups of 8 and one more (so every
      // remainder of 4 and 8 rows, and a short last group after whole ones), every width up to 16, depths without
      // a whole group of 8 (1, 5), exactly one (8: the transposed depths of the last row end at A's end) and one
      // with a remainder (11).
      {"narrow", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, {1, 5, 8, 11},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      // Wider products: the packed tiles, in-place tiles, few-row products and the vector x matrix kernel at
      // their edges (columns past whole lane groups and register tiles, rows past whole micro-tiles).
      {"wide", {1, 2, 3, 7, 8, 9, 15, 17, 31}, {1, 8, 11, 33}, {1, 17, 20, 23, 24, 31, 33}},
  };
  for (const Shapes& t : tables)
    for (u64 m : t.ms)
      for (u64 k : t.ks)
        for (u64 n : t.ns)
          EXPECT_EXIT(std::_Exit(check_shape(m, k, n) ? 0 : 1), ::testing::ExitedWithCode(0), "")
              << t.what << " m=" << m << " k=" << k << " n=" << n;
}

}  // namespace
