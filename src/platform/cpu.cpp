#include "platform/cpu.hpp"

#include <cpuid.h>

#include <atomic>

namespace orlix::platform {
namespace {

// Bits of a packed feature word; bit 31 marks "override active".
constexpr std::uint32_t kAvx = 1u << 0, kAvx2 = 1u << 1, kFma = 1u << 2, kAvx512f = 1u << 3,
                        kAvx512dq = 1u << 4, kF16c = 1u << 5, kOverrideActive = 1u << 31;

std::uint32_t pack(const CpuFeatures& f) noexcept {
  return (f.avx ? kAvx : 0) | (f.avx2 ? kAvx2 : 0) | (f.fma ? kFma : 0) | (f.avx512f ? kAvx512f : 0) |
         (f.avx512dq ? kAvx512dq : 0) | (f.f16c ? kF16c : 0);
}

CpuFeatures unpack(std::uint32_t w) noexcept {
  CpuFeatures f;
  f.avx = (w & kAvx) != 0;
  f.avx2 = (w & kAvx2) != 0;
  f.fma = (w & kFma) != 0;
  f.avx512f = (w & kAvx512f) != 0;
  f.avx512dq = (w & kAvx512dq) != 0;
  f.f16c = (w & kF16c) != 0;
  return f;
}

std::uint64_t read_xcr0() noexcept {
  std::uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

CpuFeatures detect() noexcept {
  CpuFeatures f;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  const bool osxsave = (ecx & bit_OSXSAVE) != 0;
  const bool cpu_avx = (ecx & bit_AVX) != 0;
  const bool cpu_fma = (ecx & bit_FMA) != 0;
  const bool cpu_f16c = (ecx & bit_F16C) != 0;
  if (!osxsave || !cpu_avx) return f;
  const std::uint64_t xcr0 = read_xcr0();
  const bool ymm_state = (xcr0 & 0x6) == 0x6;     // SSE and AVX registers saved by the OS
  const bool zmm_state = (xcr0 & 0xE6) == 0xE6;   // plus opmask and both halves of the 512-bit registers
  if (!ymm_state) return f;
  f.avx = true;
  f.fma = cpu_fma;
  f.f16c = cpu_f16c;
  unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    f.avx2 = (ebx & bit_AVX2) != 0;
    if (zmm_state) {
      f.avx512f = (ebx & bit_AVX512F) != 0;
      f.avx512dq = (ebx & bit_AVX512DQ) != 0;
    }
  }
  return f;
}

std::atomic<std::uint32_t> g_override{0};

}  // namespace

CpuFeatures detected_cpu_features() noexcept {
  static const CpuFeatures detected = detect();
  return detected;
}

CpuFeatures cpu_features() noexcept {
  const CpuFeatures detected = detected_cpu_features();
  const std::uint32_t o = g_override.load(std::memory_order_acquire);
  if ((o & kOverrideActive) == 0) return detected;
  return unpack(pack(detected) & o);
}

bool cpu_features_overridden() noexcept {
  return (g_override.load(std::memory_order_relaxed) & kOverrideActive) != 0;
}

bool has_avx512() noexcept {
  const CpuFeatures f = cpu_features();
  return f.avx512f && f.avx512dq;
}

bool has_avx2_fma() noexcept {
  const CpuFeatures f = cpu_features();
  return f.avx2 && f.fma;
}

bool has_avx() noexcept { return cpu_features().avx; }

bool has_f16c() noexcept { return cpu_features().f16c; }

void set_cpu_features_override_for_testing(std::optional<CpuFeatures> forced) noexcept {
  g_override.store(forced ? (pack(*forced) | kOverrideActive) : 0, std::memory_order_release);
}

std::optional<CpuFeatures> cpu_features_named(std::string_view name) noexcept {
  if (name == "baseline") return CpuFeatures::baseline();
  if (name == "avx2") return CpuFeatures::avx2_fma();
  if (name == "avx512") return CpuFeatures::avx512();
  return std::nullopt;
}

ScopedCpuFeatures::ScopedCpuFeatures(CpuFeatures forced) noexcept
    : saved_(g_override.load(std::memory_order_acquire)) {
  set_cpu_features_override_for_testing(forced);
}

ScopedCpuFeatures::~ScopedCpuFeatures() { g_override.store(saved_, std::memory_order_release); }

}  // namespace orlix::platform
