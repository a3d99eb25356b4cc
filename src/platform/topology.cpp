#include "platform/topology.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orlix::platform {
namespace {

std::string join(std::string_view root, std::string_view rest) {
  std::string path(root);
  if (!path.empty() && path.back() == '/') path.pop_back();
  path.append(rest);
  return path;
}

// Reads a small text file whole; none when it cannot be opened or read.
std::optional<std::string> read_small_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string text;
  char buf[4096];
  bool ok = true;
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    text.append(buf, n);
    if (n < sizeof buf) {
      ok = std::ferror(f) == 0;
      break;
    }
    if (text.size() > (1u << 20)) {  // sysfs attributes are small; anything this big is not one
      ok = false;
      break;
    }
  }
  std::fclose(f);
  if (!ok) return std::nullopt;
  return text;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Numbers N of directory entries named "<prefix>N" under `dir`, ascending.
std::vector<std::uint32_t> numbered_entries(const std::string& dir, std::string_view prefix) {
  std::vector<std::uint32_t> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    auto n = parse_u64(name.substr(prefix.size()));
    if (n && *n <= UINT32_MAX) out.push_back(static_cast<std::uint32_t>(*n));
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

enum class Field { Missing, Ok, Damaged };

Field read_number_field(const std::string& path, std::uint64_t& out) {
  auto text = read_small_file(path);
  if (!text) return Field::Missing;
  auto v = parse_u64(trim(*text));
  if (!v) return Field::Damaged;
  out = *v;
  return Field::Ok;
}

}  // namespace

std::uint32_t processor_count() noexcept {
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<std::uint32_t>(count) : 0;
    }
    const int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) return 0;  // EINVAL: the mask is too small for this kernel, try a bigger one
  }
  return 0;
}

CpuAndNode current_cpu_and_node() noexcept {
  unsigned cpu = 0, node = 0;
  if (syscall(SYS_getcpu, &cpu, &node, nullptr) != 0) return {};
  if (cpu >= 32768 || node >= 1024) return {};
  return {true, cpu, node};
}

std::optional<std::uint32_t> current_processor() noexcept {
  const int cpu = sched_getcpu();
  if (cpu < 0) return std::nullopt;
  return static_cast<std::uint32_t>(cpu);
}

std::optional<CpuList> parse_cpu_list(std::string_view text, std::uint32_t limit) {
  CpuList list;
  text = trim(text);
  if (text.empty()) return list;
  std::vector<std::uint32_t> cpus;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    std::uint64_t first = 0, last = 0;
    std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      auto v = parse_u64(item);
      if (!v) return std::nullopt;
      first = last = *v;
    } else {
      auto a = parse_u64(item.substr(0, dash));
      auto b = parse_u64(item.substr(dash + 1));
      if (!a || !b || *a > *b) return std::nullopt;
      first = *a;
      last = *b;
    }
    const std::uint64_t span = last - first;  // entries minus one; saturate rather than wrap
    list.total = (span == UINT64_MAX || list.total > UINT64_MAX - span - 1) ? UINT64_MAX : list.total + span + 1;
    for (std::uint64_t c = first; c <= last && c < limit; ++c) cpus.push_back(static_cast<std::uint32_t>(c));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  list.below_limit = std::move(cpus);
  return list;
}

std::optional<std::uint64_t> parse_cache_size(std::string_view text) {
  text = trim(text);
  std::uint64_t scale = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': scale = 1ull << 10; break;
      case 'M': scale = 1ull << 20; break;
      case 'G': scale = 1ull << 30; break;
      default: break;
    }
    if (scale != 1) text.remove_suffix(1);
  }
  auto v = parse_u64(text);
  if (!v || *v > UINT64_MAX / scale) return std::nullopt;
  return *v * scale;
}

std::optional<std::uint32_t> numa_highest_node(std::string_view sysfs_root) {
  auto text = read_small_file(join(sysfs_root, "/devices/system/node/online"));
  if (!text) return std::nullopt;
  auto list = parse_cpu_list(*text, 0);  // same list syntax; only the largest entry matters
  if (!list || list->total == 0) return std::nullopt;
  // The largest entry is the end of the last range, whatever the order of the items.
  std::uint64_t highest = 0;
  std::string_view rest = trim(*text);
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    std::size_t dash = item.find('-');
    auto v = parse_u64(dash == std::string_view::npos ? item : item.substr(dash + 1));
    if (v && *v > highest) highest = *v;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (highest > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(highest);
}

std::optional<CpuList> numa_node_cpus(std::uint32_t node, std::uint32_t limit, std::string_view sysfs_root) {
  auto text = read_small_file(join(sysfs_root, "/devices/system/node/node" + std::to_string(node) + "/cpulist"));
  if (!text) return std::nullopt;
  return parse_cpu_list(*text, limit);
}

std::optional<std::vector<RawCache>> read_caches(std::uint32_t limit, std::string_view sysfs_root) {
  const std::string cpu_dir = join(sysfs_root, "/devices/system/cpu");
  std::vector<RawCache> caches;
  for (std::uint32_t cpu : numbered_entries(cpu_dir, "cpu")) {
    const std::string cache_dir = cpu_dir + "/cpu" + std::to_string(cpu) + "/cache";
    for (std::uint32_t index : numbered_entries(cache_dir, "index")) {
      const std::string dir = cache_dir + "/index" + std::to_string(index) + "/";
      RawCache cache;
      std::uint64_t level = 0, line = 0;
      if (read_number_field(dir + "level", level) == Field::Damaged || level > UINT32_MAX) return std::nullopt;
      if (read_number_field(dir + "coherency_line_size", line) == Field::Damaged || line > UINT32_MAX)
        return std::nullopt;
      cache.level = static_cast<std::uint32_t>(level);
      cache.line_size = static_cast<std::uint32_t>(line);
      if (auto size_text = read_small_file(dir + "size")) {
        auto size = parse_cache_size(*size_text);
        if (!size) return std::nullopt;
        cache.size = *size;
      }
      if (auto shared = read_small_file(dir + "shared_cpu_list")) {
        auto list = parse_cpu_list(*shared, limit);
        if (!list) return std::nullopt;
        cache.processors = std::move(list->below_limit);
      }
      caches.push_back(std::move(cache));
    }
  }
  if (caches.empty()) return std::nullopt;
  return caches;
}

}  // namespace orlix::platform
