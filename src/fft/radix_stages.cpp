// The portable stage kernels of the radix-composite transform: one template over the radix and the exponent
// sign. Inputs 1 .. r - 1 of column j > 0 are multiplied by their twiddles (each product rounded on its own), then
// the r-point butterfly: the written-out transforms of 2 .. 8 points (the composite-codelet forms and constants),
// or the leaf codelet of the radix on a stack block. Radix 2 serves both directions.
#include <string>

#include "base/failure.hpp"
#include "fft/codelets.hpp"
#include "fft/radix_composite.hpp"

namespace ostrel {
namespace {

using codelet::C;
using codelet::ld;
using codelet::st;

template <int R, int S>
void columns(const Complex64* src, Complex64* block, std::uint64_t s, std::uint64_t b, std::uint64_t count,
             const Complex64* tw, std::uint64_t j0, std::uint64_t j1) {
  const std::uint64_t row = count * s;  // distance between the r inputs of a column
  for (std::uint64_t j = j0; j < j1; ++j) {
    const Complex64* in = src + b * s + j;
    alignas(16) Complex64 t[R];
    t[0] = in[0];
    if (j == 0) {
      for (int k = 1; k < R; ++k) t[k] = in[k * row];
    } else {
      for (int k = 1; k < R; ++k) st(&t[k], codelet::cmul(ld(&in[k * row]), tw[(k - 1) * s + j]));
    }
    codelet::stage<R, codelet::Flavor::Pfa, S>(t);
    for (int q = 0; q < R; ++q) block[q * s + j] = t[q];
  }
}

template <int R, int S>
void stage_kernel(const Complex64* src, Complex64* block, std::uint64_t s, std::uint64_t b, std::uint64_t count,
                  const Complex64* tw, const Complex64* post) {
  columns<R, S>(src, block, s, b, count, tw, 0, s);
  if (post != nullptr) {
    for (std::uint64_t l = 0; l < R * s; ++l) st(&block[l], codelet::cmul(ld(&block[l]), post[l]));
  }
}

[[noreturn]] void unsupported(std::uint64_t radix) {
  if (radix == 0) orlix::invariant_failure("attempt to divide by zero");
  orlix::invariant_failure("internal error: entered unreachable code: unsupported radix " + std::to_string(radix));
}

using ColumnsFn = void (*)(const Complex64*, Complex64*, std::uint64_t, std::uint64_t, std::uint64_t,
                           const Complex64*, std::uint64_t, std::uint64_t);
struct RadixMembers {
  RadixStageKernel kernel;
  ColumnsFn columns;
};
template <int R, int S>
constexpr RadixMembers members() {
  return {&stage_kernel<R, S>, &columns<R, S>};
}

// The arity table: radix 2 has one routine for both directions.
template <int S>
RadixMembers members_of(std::uint64_t radix) {
  switch (radix) {
    case 2: return members<2, -1>();
    case 3: return members<3, S>();
    case 4: return members<4, S>();
    case 5: return members<5, S>();
    case 7: return members<7, S>();
    case 8: return members<8, S>();
    case 11: return members<11, S>();
    case 13: return members<13, S>();
    case 16: return members<16, S>();
    case 17: return members<17, S>();
    case 19: return members<19, S>();
    case 23: return members<23, S>();
    default: unsupported(radix);
  }
}

RadixMembers members_of(std::uint64_t radix, Direction dir) {
  return dir == Direction::Forward ? members_of<-1>(radix) : members_of<1>(radix);
}

}  // namespace

codelet::PrimeConstants codelet::prime_constants(int p) noexcept {
  switch (p) {
    case 11: return {codelet::PrimeTables<11>::table.c.data(), codelet::PrimeTables<11>::table.s.data()};
    case 13: return {codelet::PrimeTables<13>::table.c.data(), codelet::PrimeTables<13>::table.s.data()};
    case 17: return {codelet::PrimeTables<17>::table.c.data(), codelet::PrimeTables<17>::table.s.data()};
    case 19: return {codelet::PrimeTables<19>::table.c.data(), codelet::PrimeTables<19>::table.s.data()};
    case 23: return {codelet::PrimeTables<23>::table.c.data(), codelet::PrimeTables<23>::table.s.data()};
    default: return {nullptr, nullptr};
  }
}

RadixStageKernel radix_stage_kernel(std::uint64_t radix, Direction dir) { return members_of(radix, dir).kernel; }

void radix_stage_columns(std::uint64_t radix, Direction dir, const Complex64* src, Complex64* block,
                         std::uint64_t span, std::uint64_t b, std::uint64_t count, const Complex64* tw,
                         std::uint64_t j0, std::uint64_t j1) {
  members_of(radix, dir).columns(src, block, span, b, count, tw, j0, j1);
}

}  // namespace ostrel
