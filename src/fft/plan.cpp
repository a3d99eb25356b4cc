#include "fft/plan.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "alloc/dwellmire.hpp"
#include "fft/codelets.hpp"
#include "fft/dispatch.hpp"
#include "fft/good_thomas.hpp"
#include "fft/rader.hpp"
#include "fft/radix_composite.hpp"
#include "fft/kernels.hpp"
#include "fft/prime_power.hpp"
#include "fft/scratch.hpp"
#include "fft/stockham.hpp"
#include "fft/table_budget.hpp"
#include "fft/thread_holder.hpp"
#include "fft/tiered_cache.hpp"
#include "platform/random.hpp"
#include "simd/isa.hpp"

namespace ostrel {
namespace {

// ---- the nine constant radix lists -------------------------------------------------------------------------

struct ConstantList {
  std::uint64_t n;
  std::span<const std::uint64_t> radices;
};
constexpr std::uint64_t k36[] = {4, 3, 3}, k48[] = {4, 4, 3}, k90[] = {2, 3, 3, 5}, k144[] = {4, 4, 3, 3},
                        k176[] = {11, 4, 4}, k180[] = {5, 3, 3, 4}, k198[] = {2, 3, 3, 11}, k200[] = {4, 5, 5, 2},
                        k385[] = {11, 5, 7};
constexpr ConstantList kConstantLists[] = {{36, k36},   {48, k48},   {90, k90},   {144, k144}, {176, k176},
                                           {180, k180}, {198, k198}, {200, k200}, {385, k385}};

std::span<const std::uint64_t> constant_radix_list(std::uint64_t n) {
  for (const ConstantList& c : kConstantLists)
    if (c.n == n) return c.radices;
  return {};
}

// ---- kernels ---------------------------------------------------------------------------------------------

void noop_kernel(const FftPlan&, Complex64*, std::uint64_t) {}

// Normalisation form 2: both parts times s.
void scale_real(Complex64* data, std::uint64_t n, double s) { scale_complex_by_real(data, n, s); }

void dft2_kernel(const FftPlan&, Complex64* d, std::uint64_t n) {
  if (n != 2) return;
  const Complex64 a = d[0], b = d[1];
  d[0] = {a.re + b.re, a.im + b.im};
  d[1] = {a.re - b.re, a.im - b.im};
}
void dft2_scaled_kernel(const FftPlan& p, Complex64* d, std::uint64_t n) {
  if (n != 2) return;
  dft2_kernel(p, d, n);
  scale_complex_product(d, 2, 0.5);
}

// Fixed length N: compare, call the codelet, then (Scaled) form 1 with the complex product or form 2.
enum class Norm { None, ComplexProduct, Real };
template <CodeletFn F, std::uint64_t N, Norm K>
void fixed_kernel(const FftPlan&, Complex64* d, std::uint64_t n) {
  if (n != N) return;
  F(d);
  if constexpr (K == Norm::ComplexProduct) scale_complex_product(d, N, 1.0 / static_cast<double>(N));
  if constexpr (K == Norm::Real) scale_real(d, N, 1.0 / static_cast<double>(N));
}

// Stockham kernels of 128 points and more: the plan's table of the kernel's direction, n values of pool-0 scratch.
template <bool Forward, bool Scaled>
void stockham_kernel(const FftPlan& p, Complex64* d, std::uint64_t n) {
  const TwiddleTable& tw = Forward ? p.forward_twiddles : p.inverse_twiddles;
  if (!tw) return;
  fft_scratch_pool(0).borrow(n, [&](Complex64* scratch, std::size_t len) {
    stockham_pow2_dispatch(d, n, scratch, len, tw.data(), tw.size());
  });
  if constexpr (Scaled) {
    if (n > 0) scale_real(d, n, 1.0 / static_cast<double>(n));
  }
}

// Good-Thomas kernels: the driver with the plan's split; the scaled inverse then multiplies by 1/n (form 2).
template <Direction D, bool Scaled>
void good_thomas_kernel(const FftPlan& p, Complex64* d, std::uint64_t n) {
  if (p.n1 == 0 || p.n2 == 0) return;
  good_thomas_driver(d, n, p.n1, p.n2, D);
  if constexpr (Scaled) scale_real(d, n, 1.0 / static_cast<double>(n));
}

// Rader kernels: the static Rader transform of a prime length. The other lengths of the class (the prime powers
// of 19 and of the primes from 29 on, which no permutation by a primitive root serves) run the prime-power
// transform.
template <Direction D, bool Scaled>
void rader_kernel(const FftPlan&, Complex64* d, std::uint64_t n) {
  if (is_prime_uncached(n)) {
    D == Direction::Forward ? static_rader_fwd(d, n) : static_rader_inv(d, n);
  } else {
    prime_power_transform(d, n, D);
  }
  if constexpr (Scaled) scale_real(d, n, 1.0 / static_cast<double>(n));
}

// Mixed-radix kernels: the plan's radix list; the scaled inverse multiplies by 1.0 / n in a plain loop (form 3).
template <Direction D, bool Scaled>
void mixed_radix_kernel(const FftPlan& p, Complex64* d, std::uint64_t n) {
  if (p.radices.empty()) return;
  radix_composite(d, n, p.radices, D);
  if constexpr (Scaled) {
    const double s = 1.0 / static_cast<double>(n);
    for (std::uint64_t i = 0; i < n; ++i) d[i] = {d[i].re * s, d[i].im * s};
  }
}

struct KernelTriple {
  PlanKernelFn forward;
  PlanKernelFn inverse_scaled;
  PlanKernelFn inverse_unscaled;
};

template <CodeletFn Fwd, CodeletFn Inv, std::uint64_t N>
constexpr KernelTriple codelet_triple() {
  return {&fixed_kernel<Fwd, N, Norm::None>, &fixed_kernel<Inv, N, Norm::Real>, &fixed_kernel<Inv, N, Norm::None>};
}

KernelTriple power_of_two_kernels(std::uint64_t n) {
  switch (n) {
    case 2:
      return {&dft2_kernel, &dft2_scaled_kernel, &dft2_kernel};
    case 4:
      return {&fixed_kernel<&dft_leaf_n4_fwd, 4, Norm::None>, &fixed_kernel<&dft_leaf_n4_inv, 4, Norm::ComplexProduct>,
              &fixed_kernel<&dft_leaf_n4_inv, 4, Norm::None>};
    case 8:
      return {&fixed_kernel<&dft_leaf_n8_fwd, 8, Norm::None>, &fixed_kernel<&dft_n8_inv_scaled, 8, Norm::None>,
              &fixed_kernel<&dft_leaf_n8_inv, 8, Norm::None>};
    case 16:
      return {&fixed_kernel<&dft_leaf_n16_fwd, 16, Norm::None>, &fixed_kernel<&dft_n16_inv_scaled, 16, Norm::None>,
              &fixed_kernel<&dft_leaf_n16_inv, 16, Norm::None>};
    case 32:
      return {&fixed_kernel<&dft_leaf_n32_fwd, 32, Norm::None>,
              &fixed_kernel<&dft_leaf_n32_inv, 32, Norm::ComplexProduct>,
              &fixed_kernel<&dft_leaf_n32_inv, 32, Norm::None>};
    case 64:
      return {&fixed_kernel<&dft_n64_split_fwd, 64, Norm::None>,
              &fixed_kernel<&dft_n64_split_inv, 64, Norm::ComplexProduct>,
              &fixed_kernel<&dft_n64_split_inv, 64, Norm::None>};
    default:
      return {&stockham_kernel<true, false>, &stockham_kernel<false, true>, &stockham_kernel<false, false>};
  }
}

KernelTriple codelet_kernels(std::uint64_t n) {
  switch (n) {
#define SERVE(N, fam) \
  case N:             \
    return codelet_triple<&fam##_n##N##_fwd, &fam##_n##N##_inv, N>();
#include "fft/served_lengths.def"
#undef SERVE
    default:
      return {&noop_kernel, &noop_kernel, &noop_kernel};
  }
}

// ---- the cache -----------------------------------------------------------------------------------------------

class SeededHash {
 public:
  SeededHash() noexcept {
    std::uint64_t k = 0;
    if (!orlix::platform::os_random_bytes(&k, sizeof(k)).has_value()) k = reinterpret_cast<std::uintptr_t>(this);
    key_ = k | 1;
  }
  std::size_t operator()(std::uint64_t n) const noexcept {
    const std::uint64_t h = (n ^ key_) * 0x9e3779b97f4a7c15ULL;
    return h ^ (h >> 31);
  }

 private:
  std::uint64_t key_ = 1;
};

// Plans live in cache nodes charged to the FFT table budget (table_budget.hpp), like the tables: a plan that has
// not been used for a while is evicted when the budget is exceeded, and a later request for its length plans it
// again (the same plan: the planner is a function of n). The thread's slot and map hold nodes, so they never keep
// an evicted plan alive; a caller keeps its own reference to the plan while it transforms.
using PlanNode = CacheNode<std::uint64_t, FftPlanRef>;
using PlanNodeRef = NodeRef<PlanNode>;
using PlanMap = std::unordered_map<std::uint64_t, PlanNodeRef, SeededHash, std::equal_to<std::uint64_t>,
                                   dwellmire::BufferStdAllocator<std::pair<const std::uint64_t, PlanNodeRef>>>;

struct ThreadPlans {
  std::uint64_t last_n = 0;
  PlanNodeRef last;
  PlanMap map;
  std::uint64_t seen_evictions = 0;
};

struct GlobalPlans {
  std::shared_mutex mutex;
  PlanMap map;
  // The lengths whose plans are being built, and the threads that wait for one of them (notified when any build
  // ends).
  std::vector<std::uint64_t, dwellmire::BufferStdAllocator<std::uint64_t>> building;
  std::condition_variable_any built;
  std::size_t waiting = 0;
};

std::atomic<FftPlanCache::BuildHook> g_build_hook{nullptr};

GlobalPlans& global_plans() {
  static GlobalPlans* g = new GlobalPlans();  // kept for the life of the process
  return *g;
}

void erase_plan(const std::uint64_t& n, const PlanNode* node) noexcept {
  GlobalPlans& g = global_plans();
  PlanNodeRef dropped;
  std::unique_lock lock(g.mutex);
  auto it = g.map.find(n);
  if (it == g.map.end() || it->second.get() != node) return;
  dropped = std::move(it->second);
  g.map.erase(it);
  lock.unlock();
}

// What a plan keeps: its record, and its twiddle tables and radix list. The twiddle tables are shared with the
// twiddle cache, which charges them too; counting them twice keeps the bound on what is really held (a plan may
// keep a table that the twiddle cache has already given up).
std::size_t plan_bytes(const FftPlan& p) noexcept {
  return sizeof(FftPlan) + TableBudget::kEntryOverhead + cached_bytes(p.forward_twiddles) +
         cached_bytes(p.inverse_twiddles) + cached_bytes(p.owned_radices);
}

void promote(ThreadPlans& t, std::uint64_t n, const PlanNodeRef& node) {
  const std::uint64_t evictions = TableBudget::evictions();
  if (evictions != t.seen_evictions) {
    t.seen_evictions = evictions;
    for (auto it = t.map.begin(); it != t.map.end();) it = it->second->evicted() ? t.map.erase(it) : std::next(it);
  }
  t.map.insert_or_assign(n, node);
  t.last_n = n;
  t.last = node;
}

}  // namespace

bool fft_avx_available() noexcept { return tavrel::isa() != tavrel::Isa::Baseline; }

FftAlgorithm classify_length(std::uint64_t n) {
  if (n < 2) return FftAlgorithm::Trivial;
  if (std::has_single_bit(n)) return FftAlgorithm::Stockham;
  if (!constant_radix_list(n).empty()) return FftAlgorithm::MixedRadix;
  if (has_codelet(n)) return FftAlgorithm::Codelet;
  if (radix_factors(n)) return FftAlgorithm::MixedRadix;
  if (good_thomas_split(n)) return FftAlgorithm::GoodThomas;
  return FftAlgorithm::Rader;
}

FftPlan plan_for_length(std::uint64_t n) {
  FftPlan plan;
  plan.n = n;
  KernelTriple k{&noop_kernel, &noop_kernel, &noop_kernel};
  switch (classify_length(n)) {
    case FftAlgorithm::Trivial:
      break;
    case FftAlgorithm::Stockham:
      plan.forward_twiddles = stockham_twiddles_fwd(n);
      plan.inverse_twiddles = stockham_twiddles_inv(n);
      k = power_of_two_kernels(n);
      break;
    case FftAlgorithm::Codelet:
      k = codelet_kernels(n);
      break;
    case FftAlgorithm::MixedRadix: {
      plan.radices = constant_radix_list(n);
      if (plan.radices.empty()) {
        const RadixList shared = *radix_factors(n);
        plan.owned_radices = RadixList::build(shared.size(), [&](std::uint64_t* out) {
          for (std::size_t i = 0; i < shared.size(); ++i) out[i] = shared[i];
        });
        plan.radices = std::span<const std::uint64_t>(plan.owned_radices.data(), plan.owned_radices.size());
      }
      k = {&mixed_radix_kernel<Direction::Forward, false>, &mixed_radix_kernel<Direction::Inverse, true>,
           &mixed_radix_kernel<Direction::Inverse, false>};
      break;
    }
    case FftAlgorithm::GoodThomas: {
      const GoodThomasSplit split = *good_thomas_split(n);
      plan.n1 = split.n1;
      plan.n2 = split.n2;
      k = {&good_thomas_kernel<Direction::Forward, false>, &good_thomas_kernel<Direction::Inverse, true>,
           &good_thomas_kernel<Direction::Inverse, false>};
      break;
    }
    case FftAlgorithm::Rader:
      k = {&rader_kernel<Direction::Forward, false>, &rader_kernel<Direction::Inverse, true>,
           &rader_kernel<Direction::Inverse, false>};
      break;
  }
  plan.forward = k.forward;
  plan.inverse_scaled = k.inverse_scaled;
  plan.inverse_unscaled = k.inverse_unscaled;
  return plan;
}

FftPlanRef FftPlanCache::get_or_create(std::uint64_t n) {
  // Every request starts a new use period of the budget: what this transform uses is its working set. The
  // calling thread's scratch slots that the previous transform left idle go back too. A repeated length on one
  // thread now costs, besides the comparison and the reference, this increment of a shared counter and the
  // node's spin lock: a few nanoseconds against the microseconds of the smallest transform that gets here.
  TableBudget::begin_use();
  release_idle_scratch();
  ThreadPlans& t = thread_holder<ThreadPlans>();
  if (t.last && t.last_n == n) {
    if (std::optional<FftPlanRef> p = t.last->acquire()) return std::move(*p);
    t.last.reset();
  }
  if (auto it = t.map.find(n); it != t.map.end()) {
    if (std::optional<FftPlanRef> p = it->second->acquire()) {
      t.last_n = n;
      t.last = it->second;
      return std::move(*p);
    }
    t.map.erase(it);
  }
  GlobalPlans& g = global_plans();
  FftPlanRef plan;
  PlanNodeRef node;
  {
    // A node found in the map under its lock has not been evicted (eviction erases it from the map first).
    std::shared_lock lock(g.mutex);
    if (auto it = g.map.find(n); it != g.map.end()) {
      node = it->second;
      plan = *node->acquire();
    }
  }
  if (!node) {
    std::unique_lock lock(g.mutex);
    // A length that another thread is planning is waited for rather than planned twice (the tables of a large
    // power of two take a while and hundreds of megabytes); if that build fails, the next waiter builds.
    for (;;) {
      if (auto it = g.map.find(n); it != g.map.end()) {
        node = it->second;
        plan = *node->acquire();
        break;
      }
      if (std::find(g.building.begin(), g.building.end(), n) == g.building.end()) break;
      ++g.waiting;
      g.built.wait(lock);
      --g.waiting;
    }
    if (!node) {
      // The plan and its tables are built with no lock held, so that the requests of other lengths go on
      // meanwhile. The record is small, but a plan that cannot be stored fails this call like its tables do, and
      // leaves nothing behind: the next request plans again.
      g.building.push_back(n);
      struct Unmark {
        GlobalPlans& g;
        std::unique_lock<std::shared_mutex>& lock;
        std::uint64_t n;
        ~Unmark() {
          if (!lock.owns_lock()) lock.lock();
          g.building.erase(std::find(g.building.begin(), g.building.end(), n));
          g.built.notify_all();
        }
      } unmark{g, lock, n};
      lock.unlock();
      if (const FftPlanCache::BuildHook hook = g_build_hook.load(std::memory_order_acquire)) hook(n);
      plan = std::allocate_shared<const FftPlan>(dwellmire::BufferStdAllocator<FftPlan>(), plan_for_length(n));
      lock.lock();
      node = PlanNodeRef::adopt(PlanNode::make(n, plan, &erase_plan));
      g.map.emplace(n, node);
      TableBudget::admit(*node.get(), plan_bytes(*plan));
    }
  }
  promote(t, n, node);
  TableBudget::trim();
  return plan;
}

std::size_t FftPlanCache::size() {
  GlobalPlans& g = global_plans();
  std::shared_lock lock(g.mutex);
  return g.map.size();
}

std::size_t FftPlanCache::waiting() {
  GlobalPlans& g = global_plans();
  std::shared_lock lock(g.mutex);
  return g.waiting;
}

std::size_t FftPlanCache::thread_entries() { return thread_holder<ThreadPlans>().map.size(); }

void FftPlanCache::set_build_hook(BuildHook hook) noexcept { g_build_hook.store(hook, std::memory_order_release); }

}  // namespace ostrel
