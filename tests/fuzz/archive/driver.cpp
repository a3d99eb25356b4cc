// A coverage-guided fuzz driver for one libFuzzer-style entry, for compilers without libFuzzer.
//
// The code under test is compiled with -fsanitize-coverage=trace-pc: every basic block calls
// __sanitizer_cov_trace_pc, which this file defines. Pairs of consecutive blocks are hashed into a map of edge
// hit counts (bucketed as 1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+); an input whose run reaches a new
// (edge, bucket) pair joins the pool of inputs that later mutations start from.
//
//   fuzz_archive [-runs=N] [-seed=S] [-max_len=L] [-out=DIR] CORPUS_DIR...
//
// Every file of the corpus folders runs first; then N mutated inputs (bit and byte changes, 32- and 64-bit
// values chosen to sit on boundaries, offsets nudged, ranges inserted, removed, duplicated and spliced from
// another input, cuts at either end). Inputs that find new coverage are written to DIR when given. A failed
// property or a sanitizer report ends the process with the offending input on standard error in hex.
#include <sys/stat.h>

#include <csignal>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr std::size_t kMapSize = 1 << 16;
std::array<std::uint8_t, kMapSize> g_hits;
std::uintptr_t g_prev = 0;

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::string& path) {
  Bytes out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::uint8_t buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
  }
  return out;
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string path = dir + "/" + e->d_name;
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(path);
    }
    ::closedir(d);
  }
  return out;
}

std::uint8_t bucket(std::uint8_t n) {
  if (n <= 3) return n;
  if (n < 8) return 4;
  if (n < 16) return 5;
  if (n < 32) return 6;
  if (n < 128) return 7;
  return 8;
}

class Fuzzer {
 public:
  Fuzzer(std::uint64_t seed, std::size_t max_len, std::string out) : rng_(seed), max_len_(max_len), out_(std::move(out)) {
    seen_.fill(0);
  }

  // Runs one input; true when it reached something new.
  bool run(const Bytes& input) {
    g_hits.fill(0);
    g_prev = 0;
    current_ = &input;
    LLVMFuzzerTestOneInput(input.data(), input.size());
    current_ = nullptr;
    ++runs_;
    bool fresh = false;
    for (std::size_t i = 0; i < kMapSize; ++i) {
      if (g_hits[i] == 0) continue;
      const std::uint16_t bit = static_cast<std::uint16_t>(1u << bucket(g_hits[i]));
      if ((seen_[i] & bit) == 0) {
        seen_[i] |= bit;
        fresh = true;
      }
    }
    if (fresh) {
      pool_.push_back(input);
      if (!out_.empty()) save(input);
    }
    return fresh;
  }

  void seed_pool(const Bytes& input) {
    if (!run(input) && pool_.empty()) pool_.push_back(input);
  }

  void fuzz(std::uint64_t runs) {
    if (pool_.empty()) pool_.push_back({});
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < runs; ++i) {
      Bytes input = pool_[pick(pool_.size())];
      const int stack = 1 + static_cast<int>(pick(4));
      for (int k = 0; k < stack; ++k) mutate(input);
      if (input.size() > max_len_) input.resize(max_len_);
      run(input);
      if ((i + 1) % 200000 == 0) report(start);
    }
    report(start);
  }

  static const Bytes* current_;

 private:
  std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  void report(std::chrono::steady_clock::time_point start) const {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t edges = 0;
    for (std::uint16_t v : seen_) edges += v != 0;
    std::printf("#%llu runs  pool %zu  edges %zu  %.0f exec/s\n", static_cast<unsigned long long>(runs_),
                pool_.size(), edges, s > 0 ? static_cast<double>(runs_) / s : 0.0);
    std::fflush(stdout);
  }

  void save(const Bytes& input) const {
    char name[64];
    std::snprintf(name, sizeof name, "/cov-%06zu", pool_.size());
    if (FILE* f = std::fopen((out_ + name).c_str(), "wb")) {
      std::fwrite(input.data(), 1, input.size(), f);
      std::fclose(f);
    }
  }

  template <class T>
  void put(Bytes& b, std::size_t at, T v) {
    if (at + sizeof v <= b.size()) std::memcpy(b.data() + at, &v, sizeof v);
  }
  template <class T>
  T get(const Bytes& b, std::size_t at) {
    T v{};
    if (at + sizeof v <= b.size()) std::memcpy(&v, b.data() + at, sizeof v);
    return v;
  }

  void mutate(Bytes& b) {
    static constexpr std::int32_t kInt32[] = {0, 1, -1, 4, -4, 8, -8, 9, 24, -24, 28, -28, 64, 65, 0x7FFFFFFF,
                                              static_cast<std::int32_t>(0x80000000), 0x80, 0x89, 0xFF, 0x10000};
    static constexpr std::uint64_t kInt64[] = {0, 1, 2, 0xFFFFFFFFull, 1ull << 32, 1ull << 40, 1ull << 61,
                                               1ull << 62, 1ull << 63, ~0ull, 65536, 65537};
    const std::size_t n = b.size();
    switch (pick(11)) {
      case 0:  // flip a bit
        if (n) b[pick(n)] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:  // set a byte
        if (n) b[pick(n)] = static_cast<std::uint8_t>(pick(4) == 0 ? 0xFF : pick(256));
        break;
      case 2:  // an aligned 32-bit field from the table
        if (n >= 4) put<std::int32_t>(b, pick(n / 4) * 4, kInt32[pick(std::size(kInt32))]);
        break;
      case 3: {  // nudge an aligned 32-bit field (offsets and counts)
        if (n < 4) break;
        const std::size_t at = pick(n / 4) * 4;
        const auto delta = static_cast<std::uint32_t>(pick(65)) - 32u;  // wraps: -32 to 32
        put<std::uint32_t>(b, at, get<std::uint32_t>(b, at) + delta);
        break;
      }
      case 4:  // an aligned 64-bit field from the table (extents)
        if (n >= 8) put<std::uint64_t>(b, pick(n / 8) * 8, kInt64[pick(std::size(kInt64))]);
        break;
      case 5: {  // insert bytes
        const std::size_t at = pick(n + 1), len = 1 + pick(pick(2) ? 8 : 64);
        Bytes ins(len);
        for (auto& x : ins) x = static_cast<std::uint8_t>(pick(3) == 0 ? 0xFF : pick(256));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), ins.begin(), ins.end());
        break;
      }
      case 6: {  // remove a range
        if (!n) break;
        const std::size_t at = pick(n), len = 1 + pick(std::min<std::size_t>(n - at, 32));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
        break;
      }
      case 7: {  // duplicate a range
        if (!n) break;
        const std::size_t at = pick(n), len = 1 + pick(std::min<std::size_t>(n - at, 48));
        Bytes copy(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(n + 1)), copy.begin(), copy.end());
        break;
      }
      case 8: {  // splice: the front of this input, the back of another
        const Bytes& other = pool_[pick(pool_.size())];
        const std::size_t cut = pick(n + 1), from = pick(other.size() + 1);
        b.resize(cut);
        b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      case 9:  // cut at the front (by a multiple of 4 mostly, so the root stays aligned)
        if (n) b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, pick(3) ? 4 * (1 + pick(4)) : 1 + pick(n))));
        break;
      default:  // cut at the back
        if (n) b.resize(n - std::min(n, pick(2) ? 4 * (1 + pick(4)) : 1 + pick(n)));
        break;
    }
  }

  std::mt19937_64 rng_;
  std::size_t max_len_;
  std::string out_;
  std::array<std::uint16_t, kMapSize> seen_;
  std::vector<Bytes> pool_;
  std::uint64_t runs_ = 0;
};

const Bytes* Fuzzer::current_ = nullptr;

// Prints the input being run when the process is about to die of a sanitizer report or a failed property.
void dump_current() {
  if (Fuzzer::current_ == nullptr) return;
  std::fprintf(stderr, "fuzz_archive: failing input (%zu bytes):\n", Fuzzer::current_->size());
  for (std::uint8_t x : *Fuzzer::current_) std::fprintf(stderr, "%02x", x);
  std::fprintf(stderr, "\n");
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t cur = (pc >> 4) ^ (pc << 8);
  std::uint8_t& slot = g_hits[(cur ^ g_prev) % kMapSize];
  if (slot != 255) ++slot;
  g_prev = cur >> 1;
}

extern "C" void __sanitizer_set_death_callback(void (*)());

int main(int argc, char** argv) {
  std::uint64_t runs = 1000000, seed = 1;
  std::size_t max_len = 4096;
  std::string out;
  std::vector<std::string> dirs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("-runs=", 0) == 0) runs = std::strtoull(a.c_str() + 6, nullptr, 10);
    else if (a.rfind("-seed=", 0) == 0) seed = std::strtoull(a.c_str() + 6, nullptr, 10);
    else if (a.rfind("-max_len=", 0) == 0) max_len = std::strtoull(a.c_str() + 9, nullptr, 10);
    else if (a.rfind("-out=", 0) == 0) out = a.substr(5);
    else dirs.push_back(a);
  }
  __sanitizer_set_death_callback(dump_current);
  std::signal(SIGABRT, [](int) { dump_current(); });
  Fuzzer fuzzer(seed, max_len, out);
  std::size_t seeds = 0;
  for (const std::string& d : dirs) {
    for (const std::string& f : files_in(d)) {
      fuzzer.seed_pool(read_file(f));
      ++seeds;
    }
  }
  std::printf("seeded with %zu inputs\n", seeds);
  fuzzer.fuzz(runs);
  return 0;
}
