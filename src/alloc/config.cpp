// Settings from the environment, and the purge thread they may start.
#include "alloc/config.hpp"

#include <atomic>

#include "alloc/detail/pool.hpp"
#include "alloc/profiler.hpp"
#include "base/diag.hpp"
#include "base/failure.hpp"
#include "platform/env.hpp"
#include "platform/thread.hpp"

namespace dwellmire {

namespace {

constexpr std::uint64_t kDefaultSampleInterval = 524288;
constexpr std::size_t kEnvBuffer = 32;

std::atomic<bool> g_loaded{false};
std::atomic<bool> g_decay_running{false};
std::atomic<bool> g_hugepage_hint{true};
std::atomic<std::uint64_t> g_purge_cadence_ms{0};

// Decodes one UTF-8 sequence at s[i]; returns its length (0 when malformed) and the code point.
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t* cp) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t v;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, v = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, v = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The value checked for UTF-8 and trimmed of white space at both ends; none when it is not UTF-8.
std::optional<std::string_view> trimmed_utf8(std::string_view raw) noexcept {
  std::size_t first_kept = raw.size();
  std::size_t end_kept = 0;
  for (std::size_t i = 0; i < raw.size();) {
    char32_t cp;
    const std::size_t len = utf8_decode(raw, i, &cp);
    if (len == 0) return std::nullopt;
    if (!is_white_space(cp)) {
      if (first_kept == raw.size()) first_kept = i;
      end_kept = i + len;
    }
    i += len;
  }
  if (first_kept == raw.size()) return std::string_view{};
  return raw.substr(first_kept, end_kept - first_kept);
}

// The variable's value when it has 1 to 31 bytes; none when unset, empty or too long for the buffer.
std::optional<std::string_view> lookup(const char* name, char (&buf)[kEnvBuffer]) noexcept {
  const std::size_t n = orlix::platform::env_lookup(name, buf, kEnvBuffer);
  if (n == 0 || n >= kEnvBuffer) return std::nullopt;
  return std::string_view(buf, n);
}

void decay_loop(std::uint64_t cadence_ms) {
  for (;;) {
    const std::uint64_t seconds = cadence_ms / 1000;
    const std::uint64_t millis = cadence_ms % 1000;
    orlix::platform::sleep_for_ns(seconds * 1'000'000'000ull + millis * 1'000'000ull);
    purge_segments();
    cadence_ms = g_purge_cadence_ms.load(std::memory_order_relaxed);
  }
}

}  // namespace

std::optional<bool> parse_env_bool(std::string_view raw) noexcept {
  const std::optional<std::string_view> v = trimmed_utf8(raw);
  if (!v) return std::nullopt;
  if (*v == "1") return true;
  if (*v == "0") return false;
  auto equals_ascii_nocase = [](std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[i]) return false;
    }
    return true;
  };
  if (equals_ascii_nocase(*v, "true")) return true;
  if (equals_ascii_nocase(*v, "false")) return false;
  return std::nullopt;
}

std::optional<std::uint64_t> parse_env_u64(std::string_view raw) noexcept {
  std::optional<std::string_view> v = trimmed_utf8(raw);
  if (!v) return std::nullopt;
  std::string_view digits = *v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    if (value > (~std::uint64_t{0} - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<bool> read_env_bool(const char* name) noexcept {
  char buf[kEnvBuffer];
  const std::optional<std::string_view> raw = lookup(name, buf);
  if (!raw) return std::nullopt;
  return parse_env_bool(*raw);
}

std::optional<std::uint64_t> read_env_u64(const char* name) noexcept {
  char buf[kEnvBuffer];
  const std::optional<std::string_view> raw = lookup(name, buf);
  if (!raw) return std::nullopt;
  return parse_env_u64(*raw);
}

bool AllocConfig::loaded() noexcept { return g_loaded.load(std::memory_order_acquire); }

AllocConfig AllocConfig::current() noexcept {
  AllocConfig c;
  c.max_retained_segments = dwellmire::max_retained_segments();
  c.hugepage_hint = g_hugepage_hint.load(std::memory_order_relaxed);
  c.purge_cadence_ms = g_purge_cadence_ms.load(std::memory_order_relaxed);
  return c;
}

void AllocConfig::load_from_env() noexcept {
  // A thread that arrives while the first call is still reading goes on with the values in place.
  if (g_loaded.exchange(true, std::memory_order_acq_rel)) return;
  if (auto v = read_env_u64("DWELLMIRE_MAX_RETAINED_SEGMENTS")) dwellmire::set_max_retained_segments(*v < 1024 ? *v : 1024);
  if (auto v = read_env_bool("DWELLMIRE_ENABLE_HUGEPAGE_HINT")) g_hugepage_hint.store(*v, std::memory_order_relaxed);
  if (auto v = read_env_u64("DWELLMIRE_PURGE_CADENCE_MS")) {
    g_purge_cadence_ms.store(*v, std::memory_order_relaxed);
    // A failure to start the thread cannot propagate out of the allocation that loads the settings: it ends
    // the process.
    if (*v != 0) spawn_decay_thread();
  }
  if (read_env_bool("DWELLMIRE_PROF") == std::optional<bool>(true)) {
    enable_sampling(read_env_u64("DWELLMIRE_PROF_SAMPLE_INTERVAL").value_or(kDefaultSampleInterval));
  }
  if (read_env_bool("DWELLMIRE_LEAK_DETECTOR") == std::optional<bool>(true)) enable_leak_detector();
}

void spawn_decay_thread() {
  const std::uint64_t cadence = g_purge_cadence_ms.load(std::memory_order_relaxed);
  if (cadence == 0) return;
  if (g_decay_running.exchange(true, std::memory_order_acq_rel)) return;
  auto spawned = orlix::platform::spawn_detached_thread("dwellmire-decay", orlix::platform::min_stack_size(),
                                                        [cadence] { decay_loop(cadence); });
  if (!spawned.has_value()) {
    orlix::expectation_failure("Failed to spawn dwellmire-decay thread", orlix::diag_string(spawned.error()));
  }
}

bool decay_running() noexcept { return g_decay_running.load(std::memory_order_acquire); }

}  // namespace dwellmire
