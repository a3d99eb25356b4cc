// Plans: for each transform length n, once per process, the planner decides how n is transformed and installs
// three in-place kernels (forward; inverse scaled by 1/n; inverse unscaled) and the data they need. Plans are
// immutable and shared; FftPlanCache::get_or_create is the only way to obtain one.
//
// Classes, the first rule that applies: n < 2 Trivial; a power of two Stockham (both twiddle tables held by the
// plan); one of the nine lengths with a constant radix list (36, 48, 90, 144, 176, 180, 198, 200, 385)
// MixedRadix; a length of the codelet table Codelet; a length that radix_factors factors MixedRadix (an owned
// copy of the list); a length with a coprime split GoodThomas (n1 the full power of the largest prime);
// otherwise Rader.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "fft/complex.hpp"
#include "fft/factors.hpp"
#include "fft/twiddles.hpp"

namespace ostrel {

struct FftPlan;
// A plan kernel: transforms n values in place; a kernel built for another length, or missing a plan field it
// needs, returns and leaves the values untouched.
using PlanKernelFn = void (*)(const FftPlan& plan, Complex64* data, std::uint64_t n);

struct FftPlan {
  // Radix order of a mixed-radix plan: a constant list in read-only data or the owned copy below; empty otherwise.
  std::span<const std::uint64_t> radices;
  RadixList owned_radices;
  PlanKernelFn forward = nullptr;
  PlanKernelFn inverse_scaled = nullptr;
  PlanKernelFn inverse_unscaled = nullptr;
  std::uint64_t n = 0;
  std::uint64_t n1 = 0;  // Good-Thomas split, 0 for the other classes
  std::uint64_t n2 = 0;
  TwiddleTable forward_twiddles;  // power-of-two plans only
  TwiddleTable inverse_twiddles;
};

using FftPlanRef = std::shared_ptr<const FftPlan>;

enum class FftAlgorithm { Trivial, Codelet, Stockham, GoodThomas, MixedRadix, Rader };

// The class the planner gives n.
FftAlgorithm classify_length(std::uint64_t n);
// A complete plan for n (not yet shared).
FftPlan plan_for_length(std::uint64_t n);

class FftPlanCache {
 public:
  // The one plan of length n, built on the first request in the process: the calling thread's last-plan slot,
  // then its own map, then the process-wide map (read lock, then the exclusive lock and a second look-up). A
  // missing plan is built with no lock held, so that other lengths are served meanwhile; a thread that asks for
  // a length another thread is building waits for that build instead of repeating it, so each length is built
  // once. A plan found below is promoted into every level of the calling thread.
  static FftPlanRef get_or_create(std::uint64_t n);
  // Number of plans in the process-wide map (for tests).
  static std::size_t size();
  // Number of threads waiting for a plan that another thread is building (for tests).
  static std::size_t waiting();
  // Number of plans in the calling thread's map (for tests).
  static std::size_t thread_entries();
  // A function called with n by the thread that builds the plan of n, with no lock held, just before it builds;
  // null for none (for tests: a test holds a build midway or makes it fail).
  using BuildHook = void (*)(std::uint64_t n);
  static void set_build_hook(BuildHook hook) noexcept;
};

// Whether the AVX scaling path is taken (the process runs an AVX2 or AVX-512 member).
bool fft_avx_available() noexcept;

}  // namespace ostrel
