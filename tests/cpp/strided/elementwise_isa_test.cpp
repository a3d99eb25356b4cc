// The unit-stride binary and comparison loops under every instruction set the machine has: rows of a
// broadcast-free strided map (the row kernel hands unit-stride rows to the vector loops) and dense
// comparisons, with separate, shared and partly overlapping operand and output runs, against a plain
// one-element-at-a-time walk of the same storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "elementwise_binary_support.hpp"
#include "elementwise_support.hpp"
#include "platform/cpu.hpp"
#include "simd/isa.hpp"
#include "simd/slice.hpp"
#include "strided/kernels/elementwise/binary_kernels.hpp"
#include "strided/kernels/elementwise/detail/cache.hpp"
#include "strided/kernels/elementwise/detail/isa_loops.hpp"

namespace zuna {
namespace {

using namespace ew_test;
using orlix::platform::CpuFeatures;

struct ForcedIsa {
  CpuFeatures features;
  tavrel::Isa isa;
  const char* name;
};

std::vector<ForcedIsa> runnable_isas() {
  std::vector<ForcedIsa> out;
  for (tavrel::Isa i : tavrel::runnable_isas()) out.push_back({tavrel::features_of(i), i, tavrel::isa_name(i)});
  return out;
}

double compare(ComparePred p, double l, double r) {
  bool h = false;
  switch (p) {
    case ComparePred::eq: h = l == r; break;
    case ComparePred::ne: h = l != r; break;
    case ComparePred::lt: h = l < r; break;
    case ComparePred::gt: h = l > r; break;
    case ComparePred::le: h = l <= r; break;
    case ComparePred::ge: h = l >= r; break;
  }
  return h ? 1.0 : 0.0;
}

// Where the runs of one call sit in a shared buffer: element offsets of lhs, rhs and out.
struct Placement {
  std::uint64_t lhs, rhs, out;
  const char* what;
};

// lhs at 3, rhs at 1,000 (odd starts, so the vector loops begin unaligned); the output apart, on an
// operand, on both, or one element after lhs (its rows then read what the walk has just written).
const Placement kPlacements[] = {
    {3, 1'000, 2'001, "separate runs"},
    {3, 1'000, 3, "output is lhs"},
    {3, 1'000, 1'000, "output is rhs"},
    {3, 3, 3, "lhs, rhs and output one run"},
    {3, 1'000, 4, "output one element after lhs"},
    {3, 1'000, 999, "output one element before rhs"},
};

std::vector<double> filled(std::uint64_t len) {
  std::vector<double> buf(len);
  const auto& sv = special_values();
  for (std::uint64_t i = 0; i < len; ++i) buf[i] = sv[(i * 5 + i / 7) % sv.size()];
  return buf;
}

// Two NaN operands of an arithmetic operation leave open which payload survives (the instruction's operand
// order decides); there any NaN is accepted.
void expect_same(const std::vector<double>& got, const std::vector<double>& want, const std::vector<bool>& any_nan,
                 const std::string& what) {
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (any_nan[i]) {
      ASSERT_TRUE(std::isnan(got[i])) << what << " at " << i;
      continue;
    }
    ASSERT_EQ(bits(got[i]), bits(want[i])) << what << " at " << i << ": " << got[i] << " vs " << want[i];
  }
}

// One element of the one-at-a-time walk over a single buffer `want`: element k becomes a(want[kl], want[kq]).
// `any_nan` marks where any NaN is accepted: two NaN operands, and a NaN read back from an earlier such
// element (just as open).
void walk_element(BinaryArith a, std::vector<double>& want, std::vector<bool>& any_nan, std::uint64_t kl,
                  std::uint64_t kq, std::uint64_t k) {
  const double lv = want[kl], rv = want[kq];
  const double y = arith(a, lv, rv);
  any_nan[k] = (std::isnan(lv) && std::isnan(rv)) || (std::isnan(y) && (any_nan[kl] || any_nan[kq]));
  want[k] = y;
}

TEST(BinaryIsaLoops, StridedRowsOfEveryArithmeticOperationMatchTheScalarWalk) {
  // 5 rows of 37 elements, rows 40 apart: not dense, so with a zero cache budget the map takes the row
  // kernel, which hands each unit-stride row to the vector loop.
  constexpr std::uint64_t rows = 5, cols = 37, pitch = 40, len = 2'300;
  ew::set_l3_override_for_testing(0);
  for (const ForcedIsa& f : runnable_isas()) {
    orlix::platform::ScopedCpuFeatures force(f.features);
    ASSERT_EQ(tavrel::isa(), f.isa);
    for (BinaryArith a : {BinaryArith::add, BinaryArith::sub, BinaryArith::mul, BinaryArith::div}) {
      for (const Placement& pl : kPlacements) {
        std::vector<double> buf = filled(len);
        std::vector<double> want = buf;
        std::vector<bool> any_nan(len, false);
        for (std::uint64_t r = 0; r < rows; ++r)
          for (std::uint64_t j = 0; j < cols; ++j) {
            const std::uint64_t k = r * pitch + j;
            walk_element(a, want, any_nan, pl.lhs + k, pl.rhs + k, pl.out + k);
          }
        auto lay = [&](std::uint64_t off) { return ZunaLayout<2>{{rows, cols}, {static_cast<std::int64_t>(pitch), 1}, off}; };
        const ZunaView<2> lv{buf.data(), len, lay(pl.lhs)}, rv{buf.data(), len, lay(pl.rhs)};
        const ZunaViewMut<2> ov{buf.data(), len, lay(pl.out)};
        const Result<void> res = map<2>(a, lv, rv, ov);
        ASSERT_TRUE(res.ok());
        expect_same(buf, want, any_nan,
                    std::string(f.name) + " op " + std::to_string(static_cast<int>(a)) + " " + pl.what);
      }
    }
  }
  ew::set_l3_override_for_testing(std::nullopt);
}

// Where the runs of a broadcast call sit: the broadcast operand's element for row r is at bcast + r * bpitch;
// the unit-stride operand and the output rows start at run and out, 40 elements apart.
struct BroadcastPlacement {
  std::uint64_t bcast, bpitch, run, out;
  const char* what;
};

const BroadcastPlacement kBroadcastPlacements[] = {
    {3, 1, 1'000, 2'001, "separate runs"},
    {3, 1, 1'000, 1'000, "output is the run operand"},
    {1'005, 40, 1'000, 1'000, "broadcast element inside the output row, output is the run operand"},
    {2'006, 40, 1'000, 2'001, "broadcast element inside the output row, runs apart"},
    {3, 1, 1'000, 1'001, "output one element after the run operand"},
    {3, 1, 1'000, 999, "output one element before the run operand"},
    {2'001, 0, 1'000, 2'001, "one broadcast element for all rows, at the first output element"},
};

// A broadcast operand (stride 0 along the rows) against unit-stride rows into unit-stride output rows, the
// broadcast operand on either side, on the serial walk (large cache) and on the row chunk kernel (zero
// cache), under every instruction set: every element must be the one-at-a-time walk's, also where the
// output overwrites what later elements read.
TEST(BinaryIsaLoops, BroadcastRowsOfEveryArithmeticOperationMatchTheScalarWalk) {
  constexpr std::uint64_t rows = 5, cols = 37, pitch = 40, len = 2'300;
  for (std::uint64_t l3 : {std::uint64_t{0}, std::uint64_t{1} << 40}) {
    ew::set_l3_override_for_testing(l3);
    for (const ForcedIsa& f : runnable_isas()) {
      orlix::platform::ScopedCpuFeatures force(f.features);
      for (BinaryArith a : {BinaryArith::add, BinaryArith::sub, BinaryArith::mul, BinaryArith::div}) {
        for (bool bcast_left : {true, false}) {
          for (const BroadcastPlacement& pl : kBroadcastPlacements) {
            std::vector<double> buf = filled(len);
            std::vector<double> want = buf;
            std::vector<bool> any_nan(len, false);
            for (std::uint64_t r = 0; r < rows; ++r)
              for (std::uint64_t j = 0; j < cols; ++j) {
                const std::uint64_t kb = pl.bcast + r * pl.bpitch, kr = pl.run + r * pitch + j;
                const std::uint64_t kl = bcast_left ? kb : kr, kq = bcast_left ? kr : kb;
                walk_element(a, want, any_nan, kl, kq, pl.out + r * pitch + j);
              }
            const ZunaLayout<2> bl{{rows, cols}, {static_cast<std::int64_t>(pl.bpitch), 0}, pl.bcast};
            const ZunaLayout<2> rl{{rows, cols}, {static_cast<std::int64_t>(pitch), 1}, pl.run};
            const ZunaLayout<2> ol{{rows, cols}, {static_cast<std::int64_t>(pitch), 1}, pl.out};
            const ZunaView<2> lv{buf.data(), len, bcast_left ? bl : rl}, rv{buf.data(), len, bcast_left ? rl : bl};
            const ZunaViewMut<2> ov{buf.data(), len, ol};
            const Result<void> res = map<2>(a, lv, rv, ov);
            ASSERT_TRUE(res.ok());
            expect_same(buf, want, any_nan,
                        std::string(f.name) + (l3 == 0 ? " chunk kernel" : " serial walk") + " op " +
                            std::to_string(static_cast<int>(a)) + (bcast_left ? " broadcast lhs " : " broadcast rhs ") +
                            pl.what);
          }
        }
      }
    }
  }
  ew::set_l3_override_for_testing(std::nullopt);
}

// A broadcast map whose output is larger than the streaming size, in rows long enough to be streamed: an
// in-place update (the output is the run operand) then writes with cache-bypassing stores, a separate output
// with ordinary ones. Rows of 259 elements starting one element past an aligned position exercise the
// aligning prologue and the tail. Every element must be the one-at-a-time walk's, on the serial walk
// (large cache) and on the row chunks spread over the workers (zero cache).
TEST(BinaryIsaLoops, StreamedBroadcastRowsMatchTheScalarWalk) {
  constexpr std::uint64_t rows = 4'100, cols = 259, pitch = 264;
  static_assert(rows * cols >= tavrel::kStreamThreshold);
  const std::uint64_t len = 1 + rows * pitch;
  for (std::uint64_t l3 : {std::uint64_t{0}, std::uint64_t{1} << 40}) {
    ew::set_l3_override_for_testing(l3);
    for (const ForcedIsa& f : runnable_isas()) {
      orlix::platform::ScopedCpuFeatures force(f.features);
      for (BinaryArith a : {BinaryArith::add, BinaryArith::sub, BinaryArith::mul, BinaryArith::div}) {
        for (bool bcast_left : {true, false}) {
          for (bool in_place : {false, true}) {
            std::vector<double> col = filled(rows + 5);  // the broadcast column, from element 5 on
            std::vector<double> run = filled(len + 3);
            std::vector<double> out(len, -1.0);
            std::vector<double>& dst = in_place ? run : out;
            std::vector<double> want = dst;
            std::vector<bool> any_nan(dst.size(), false);
            for (std::uint64_t r = 0; r < rows; ++r)
              for (std::uint64_t j = 0; j < cols; ++j) {
                const std::uint64_t k = 1 + r * pitch + j;
                const double cv = col[5 + r], rv = run[k];
                const double lv = bcast_left ? cv : rv, qv = bcast_left ? rv : cv;
                want[k] = arith(a, lv, qv);
                any_nan[k] = std::isnan(lv) && std::isnan(qv);
              }
            const ZunaLayout<2> cl{{rows, cols}, {1, 0}, 5};
            const ZunaLayout<2> rl{{rows, cols}, {static_cast<std::int64_t>(pitch), 1}, 1};
            const ZunaView<2> cview{col.data(), col.size(), cl}, rview{run.data(), run.size(), rl};
            const ZunaView<2> lv = bcast_left ? cview : rview, qv = bcast_left ? rview : cview;
            const ZunaViewMut<2> ov{dst.data(), dst.size(), rl};
            const Result<void> res = map<2>(a, lv, qv, ov);
            ASSERT_TRUE(res.ok());
            expect_same(dst, want, any_nan,
                        std::string(f.name) + (l3 == 0 ? " chunk kernel" : " serial walk") + " op " +
                            std::to_string(static_cast<int>(a)) + (bcast_left ? " broadcast lhs" : " broadcast rhs") +
                            (in_place ? " in place" : " separate output"));
          }
        }
      }
    }
  }
  ew::set_l3_override_for_testing(std::nullopt);
}

TEST(BinaryIsaLoops, DenseComparisonsMatchTheScalarWalk) {
  constexpr std::uint64_t len = 2'300;
  for (const ForcedIsa& f : runnable_isas()) {
    orlix::platform::ScopedCpuFeatures force(f.features);
    for (ComparePred p : {ComparePred::eq, ComparePred::ne, ComparePred::lt, ComparePred::gt, ComparePred::le,
                          ComparePred::ge}) {
      for (std::uint64_t n : {1u, 7u, 8u, 17u, 197u}) {
        for (const Placement& pl : kPlacements) {
          std::vector<double> buf = filled(len);
          std::vector<double> want = buf;
          for (std::uint64_t j = 0; j < n; ++j) want[pl.out + j] = compare(p, want[pl.lhs + j], want[pl.rhs + j]);
          auto lay = [&](std::uint64_t off) { return ZunaLayout<1>{{n}, {1}, off}; };
          const ZunaView<1> lv{buf.data(), len, lay(pl.lhs)}, rv{buf.data(), len, lay(pl.rhs)};
          const ZunaViewMut<1> ov{buf.data(), len, lay(pl.out)};
          Result<void> res;
          switch (p) {
            case ComparePred::eq: res = zip_compare_kernel<ComparePred::eq, 1>(ov, lv, rv); break;
            case ComparePred::ne: res = zip_compare_kernel<ComparePred::ne, 1>(ov, lv, rv); break;
            case ComparePred::lt: res = zip_compare_kernel<ComparePred::lt, 1>(ov, lv, rv); break;
            case ComparePred::gt: res = zip_compare_kernel<ComparePred::gt, 1>(ov, lv, rv); break;
            case ComparePred::le: res = zip_compare_kernel<ComparePred::le, 1>(ov, lv, rv); break;
            case ComparePred::ge: res = zip_compare_kernel<ComparePred::ge, 1>(ov, lv, rv); break;
          }
          ASSERT_TRUE(res.ok());
          expect_same(buf, want, std::vector<bool>(len, false),
                      std::string(f.name) + " pred " + std::to_string(static_cast<int>(p)) + " n " +
                          std::to_string(n) + " " + pl.what);
        }
      }
    }
  }
}

TEST(BinarySliceDriver, PartsOfSeveralChunksCoverEveryElementOnce) {
  // 25 chunks of 4,096 (the last of 1,699 elements) over at most nine parts: parts of two and three chunks,
  // each run as one slice call. Separate runs and the in-place form, against the scalar operation.
  constexpr std::uint64_t n = 24 * 4'096 + 1'699;
  std::vector<double> lhs = filled(n + 3), rhs(n + 1), out(n + 2, kSentinel);
  for (std::uint64_t i = 0; i < rhs.size(); ++i) rhs[i] = 0.25 * static_cast<double>(i % 1'000) - 7.0;
  for (const ForcedIsa& f : runnable_isas()) {
    orlix::platform::ScopedCpuFeatures force(f.features);
    for (BinaryArith a : {BinaryArith::add, BinaryArith::sub, BinaryArith::mul, BinaryArith::div}) {
      std::fill(out.begin(), out.end(), kSentinel);
      switch (a) {
        case BinaryArith::add: par_binary_slice_driver<BinaryArith::add>(n, lhs.data() + 3, rhs.data() + 1, out.data() + 1); break;
        case BinaryArith::sub: par_binary_slice_driver<BinaryArith::sub>(n, lhs.data() + 3, rhs.data() + 1, out.data() + 1); break;
        case BinaryArith::mul: par_binary_slice_driver<BinaryArith::mul>(n, lhs.data() + 3, rhs.data() + 1, out.data() + 1); break;
        case BinaryArith::div: par_binary_slice_driver<BinaryArith::div>(n, lhs.data() + 3, rhs.data() + 1, out.data() + 1); break;
      }
      ASSERT_EQ(bits(out[0]), bits(kSentinel));
      ASSERT_EQ(bits(out[n + 1]), bits(kSentinel));
      for (std::uint64_t i = 0; i < n; ++i)
        ASSERT_EQ(bits(out[i + 1]), bits(arith(a, lhs[i + 3], rhs[i + 1]))) << f.name << " op " << static_cast<int>(a) << " at " << i;
    }
    std::vector<double> io = lhs;
    par_binary_slice_driver<BinaryArith::mul>(n, io.data() + 3, rhs.data() + 1, io.data() + 3);
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(bits(io[i + 3]), bits(lhs[i + 3] * rhs[i + 1])) << f.name << " in place at " << i;
  }
}

TEST(BinaryIsaLoops, EveryCodeHasAMemberOnEveryInstructionSet) {
  for (unsigned a = 0; a < kBinaryArithCount; ++a) {
    EXPECT_NE(ew::kEwLoops[tavrel::Isa::Avx2].arith_run(static_cast<BinaryArith>(a)), nullptr) << a;
    EXPECT_NE(ew::kEwLoops[tavrel::Isa::Avx512].arith_run(static_cast<BinaryArith>(a)), nullptr) << a;
  }
  for (unsigned p = 0; p < kComparePredCount; ++p) {
    EXPECT_NE(ew::kEwLoops[tavrel::Isa::Avx2].compare_run(static_cast<ComparePred>(p)), nullptr) << p;
    EXPECT_NE(ew::kEwLoops[tavrel::Isa::Avx512].compare_run(static_cast<ComparePred>(p)), nullptr) << p;
  }
  for (unsigned a = 0; a < kBinaryArithCount; ++a) {
    for (bool stream : {false, true}) {
      EXPECT_NE(ew::kEwLoops[tavrel::Isa::Avx2].arith_scalar_lhs_run(static_cast<BinaryArith>(a), stream), nullptr) << a;
      EXPECT_NE(ew::kEwLoops[tavrel::Isa::Avx2].arith_scalar_rhs_run(static_cast<BinaryArith>(a), stream), nullptr) << a;
      EXPECT_NE(ew::kEwLoops[tavrel::Isa::Avx512].arith_scalar_lhs_run(static_cast<BinaryArith>(a), stream), nullptr) << a;
      EXPECT_NE(ew::kEwLoops[tavrel::Isa::Avx512].arith_scalar_rhs_run(static_cast<BinaryArith>(a), stream), nullptr) << a;
    }
  }
  EXPECT_EQ(ew::kEwLoops[tavrel::Isa::Avx2].arith_run(static_cast<BinaryArith>(kBinaryArithCount)), nullptr);
  EXPECT_EQ(ew::kEwLoops[tavrel::Isa::Avx512].arith_scalar_lhs_run(static_cast<BinaryArith>(kBinaryArithCount), true), nullptr);
  EXPECT_EQ(ew::kEwLoops[tavrel::Isa::Avx512].compare_run(static_cast<ComparePred>(kComparePredCount)), nullptr);
}

}  // namespace
}  // namespace zuna
