// Processor features that decide which vector path a kernel runs.
//
// The features are detected once per process (cpuid, and xgetbv for the register state the operating system
// saves) and never change afterwards, so every kernel chooses the same path for the whole life of the process.
// Kernels test, in this order: `has_avx512()` (AVX-512F with DQ), then `has_avx2_fma()`, else the baseline.
//
// Tests can force a narrower set with `set_cpu_features_override_for_testing`; the forced set is always
// intersected with what the processor really has, so a test can never make a kernel execute instructions the
// machine lacks. A test that forces AVX-512 on a machine without it gets the next path down; it checks
// `cpu_features()` to know which path is active.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orlix::platform {

struct CpuFeatures {
  bool avx = false;
  bool avx2 = false;
  bool fma = false;
  bool avx512f = false;
  bool avx512dq = false;
  bool f16c = false;

  static constexpr CpuFeatures baseline() noexcept { return {}; }
  static constexpr CpuFeatures avx2_fma() noexcept { return {true, true, true, false, false, true}; }
  static constexpr CpuFeatures avx512() noexcept { return {true, true, true, true, true, true}; }

  friend bool operator==(const CpuFeatures&, const CpuFeatures&) = default;
};

// What the processor and operating system support (detected on first call, then fixed).
CpuFeatures detected_cpu_features() noexcept;

// The features kernels go by: the detected set, or the test override intersected with it.
CpuFeatures cpu_features() noexcept;

// True while a test override is active (one relaxed load: kernels that cache a choice made from the detected
// set ask this first).
bool cpu_features_overridden() noexcept;

// AVX-512F together with AVX-512DQ (the 512-bit kernels use both) and the OS saving the 512-bit state.
bool has_avx512() noexcept;
// AVX2 and FMA together.
bool has_avx2_fma() noexcept;
bool has_avx() noexcept;
bool has_f16c() noexcept;

// The processor's spin-wait hint (x86 `pause`), the one that every spin loop of pyorlix (allocator pools, runtime
// locks, latches and workers, the collectives' star) calls between reads of the word it waits on.
inline void cpu_pause() noexcept { __builtin_ia32_pause(); }

// Test-only: narrows the features kernels see to `forced` (intersected with the detected set); none restores
// detection. Not meant to be called while kernels run on other threads.
void set_cpu_features_override_for_testing(std::optional<CpuFeatures> forced) noexcept;

// Test-only: the set a test run names ("baseline", "avx2" or "avx512"; the variable ORLIX_TEST_ISA of the C++
// test binaries and of the extension module), or none for any other name.
std::optional<CpuFeatures> cpu_features_named(std::string_view name) noexcept;

// Test-only guard: forces a set for its lifetime and restores the previous state afterwards.
class ScopedCpuFeatures {
 public:
  explicit ScopedCpuFeatures(CpuFeatures forced) noexcept;
  ~ScopedCpuFeatures();
  ScopedCpuFeatures(const ScopedCpuFeatures&) = delete;
  ScopedCpuFeatures& operator=(const ScopedCpuFeatures&) = delete;

 private:
  std::uint32_t saved_;
};

}  // namespace orlix::platform
