#include "nn/random.hpp"

#include <atomic>

#include "base/failure.hpp"
#include "nn/init.hpp"
#include "platform/clock.hpp"

namespace orlix_nn {

namespace {

std::atomic<SeedSource::TickClock> g_clock{&orlix::platform::wall_clock_ticks_since_1601};
std::atomic<std::uint64_t> g_calls{0};

// Element buffers of 2^60 elements or more would exceed the largest allocation in bytes.
std::uint64_t checked_count(std::span<const std::uint64_t> shape) {
  std::uint64_t n = 1;
  for (std::uint64_t e : shape) n *= e;  // wrapping, as the element count of the rule
  if (n >= (std::uint64_t{1} << 60)) orlix::invariant_failure("capacity overflow");
  return n;
}

orlix::TensorData filled(std::span<const std::uint64_t> shape, void (*fill)(orlix::TensorData&, double, double,
                                                                                 std::uint64_t),
                         double a, double b, std::uint64_t seed) {
  checked_count(shape);
  // The fill reads only the shape and replaces the value, so the placeholder's elements are never written.
  orlix::TensorData t = orlix::TensorData::uninit(orlix::ShapeVec(shape));
  fill(t, a, b, seed);
  return t;
}

// The documented value with the call count mixed in.
std::uint64_t mixed(std::uint64_t rule, const SeedSource::Draw& d) noexcept { return rule + d.call * kCallMix; }

}  // namespace

SeedSource& SeedSource::process() {
  static SeedSource source;
  return source;
}

SeedSource::Draw SeedSource::next() noexcept {
  const std::int64_t ticks = g_clock.load(std::memory_order_relaxed)();
  const std::uint64_t call = g_calls.fetch_add(1, std::memory_order_relaxed);
  if (ticks < orlix::platform::kTicksAt1970) return {true, 0, call};
  const std::uint64_t since = static_cast<std::uint64_t>(ticks - orlix::platform::kTicksAt1970);
  return {false, since * 100, call};
}

void SeedSource::set_clock(TickClock clock) noexcept {
  g_clock.store(clock != nullptr ? clock : &orlix::platform::wall_clock_ticks_since_1601, std::memory_order_relaxed);
}

void SeedSource::reset_count() noexcept { g_calls.store(0, std::memory_order_relaxed); }

std::uint64_t rand_seed(const SeedSource::Draw& d) noexcept {
  return mixed(d.before_1970 ? 54321 : d.ns ^ 0x9E3779B97F4A7C15ULL, d);
}
std::uint64_t randn_seed(const SeedSource::Draw& d) noexcept {
  return mixed(d.before_1970 ? 12345 : d.ns ^ 0x2D358B72A4C96E1DULL, d);
}
std::uint64_t randint_state(const SeedSource::Draw& d) noexcept {
  constexpr std::uint64_t k = 0x6C62272E07BB0142ULL;
  return mixed(d.before_1970 ? 99991 + k : (d.ns ^ k) + k, d);
}
std::uint64_t bernoulli_state(const SeedSource::Draw& d) noexcept {
  constexpr std::uint64_t k = 0xDEADBEEFCAFE1234ULL;
  return mixed(d.before_1970 ? 77777 + k : (d.ns ^ k) + k, d);
}

orlix::TensorData uniform_values(std::span<const std::uint64_t> shape, std::uint64_t seed) {
  return filled(shape, init_uniform_fill, 0.0, 1.0, seed);
}

orlix::TensorData normal_values(std::span<const std::uint64_t> shape, std::uint64_t seed) {
  return filled(shape, init_normal_fill, 0.0, 1.0, seed);
}

orlix::TensorData integer_values(std::span<const std::uint64_t> shape, std::int64_t low, std::int64_t high,
                                 std::uint64_t state) {
  checked_count(shape);
  const std::uint64_t range = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  return orlix::TensorData::from_fn(orlix::ShapeVec(shape), [&](std::uint64_t) {
    state = xorshift64(state);
    const std::uint64_t v = static_cast<std::uint64_t>(low) + state % range;
    return static_cast<double>(static_cast<std::int64_t>(v));
  });
}

orlix::TensorData bernoulli_values(std::span<const std::uint64_t> shape, double p, std::uint64_t state) {
  checked_count(shape);
  const bool always = p >= 1.0;
  return orlix::TensorData::from_fn(orlix::ShapeVec(shape), [&](std::uint64_t) {
    state = xorshift64(state);
    const double u = static_cast<double>(state) * 0x1p-64;
    return always || u < p ? 1.0 : 0.0;
  });
}

}  // namespace orlix_nn
