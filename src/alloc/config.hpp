// Settings of dwellmire, read once per process from six environment variables by the first small allocation
// of a thread without a heap (in practice the first small allocation of the process):
//
//   DWELLMIRE_MAX_RETAINED_SEGMENTS  empty segments each node list keeps (default and upper limit 1024)
//   DWELLMIRE_ENABLE_HUGEPAGE_HINT   stored only (default true)
//   DWELLMIRE_PURGE_CADENCE_MS       period of the "dwellmire-decay" purge thread; 0 (default): no thread
//   DWELLMIRE_PROF                   sampling profiler on (default false)
//   DWELLMIRE_PROF_SAMPLE_INTERVAL   mean bytes between samples (default 524288), read only with the above
//   DWELLMIRE_LEAK_DETECTOR          record every allocation (default false)
//
// A value that is unset, empty, 32 bytes or longer, not UTF-8 or malformed leaves the default, silently.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dwellmire {

struct AllocConfig {
  std::uint64_t max_retained_segments = 1024;
  bool hugepage_hint = true;
  std::uint64_t purge_cadence_ms = 0;

  // Loads and applies the variables; only the first call of the process does anything.
  static void load_from_env() noexcept;
  static bool loaded() noexcept;
  // The settings in force.
  static AllocConfig current() noexcept;
};

// Booleans: "1", "0", or "true"/"false" in any ASCII case, after trimming white space. Anything else: none.
std::optional<bool> read_env_bool(const char* name) noexcept;
// Unsigned: an optional single "+" and decimal digits below 2^64, after trimming. Anything else: none.
std::optional<std::uint64_t> read_env_u64(const char* name) noexcept;

// The parsing rules applied to a value as the lookup returned it (checked for UTF-8, then trimmed).
std::optional<bool> parse_env_bool(std::string_view raw) noexcept;
std::optional<std::uint64_t> parse_env_u64(std::string_view raw) noexcept;

// Starts the purge thread when a cadence is configured and none was started; ends the process when the
// thread cannot be created.
void spawn_decay_thread();
// True once the purge thread has been started.
bool decay_running() noexcept;

}  // namespace dwellmire
