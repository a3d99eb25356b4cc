#include "strided/kernels/matrix/detail/packed_split.hpp"

#include <atomic>
#include <memory>
#include <optional>

#include "runtime/palvar/global.hpp"
#include "runtime/palvar/thread_state.hpp"
#include "strided/kernels/matrix/detail/parallel.hpp"
#include "strided/kernels/matrix/detail/scratch.hpp"

namespace zuna::detail {

namespace {

using u64 = std::uint64_t;
using tavrel::GemmPackedGeometry;
using tavrel::GemmRowUpdateArgs;

// Packed slabs of B stay below this many doubles (64 MiB); deeper products take several slabs in turn, each a
// parallel call of its own.
constexpr u64 kSlabDoubles = u64{1} << 23;
// A lone product's slab stays below this many doubles (13 MiB) when a run of panels at its full depth allows:
// the allocator keeps freed blocks up to about that size mapped for the next request, while a larger slab is a
// fresh mapping every product, whose pages the system clears as the packing first touches them (a twentieth of
// a 512 x 2048 x 2048 product). A wider product then runs as a list of ranges of its columns, two slots of
// packed B taking turns (as the products of a stack do); C is written once either way.
constexpr u64 kPooledSlabDoubles = u64{13} << 17;
// The packed slabs of a list of products together stay below this many doubles (128 MiB).
constexpr u64 kListSlabDoubles = u64{1} << 24;
// Tiles of a product hold at least this many panels (each tile packs its rows of A again, which costs little
// against that many columns).
constexpr u64 kMinGroupPanels = 4;
// Panels packed together in one unit: each row of B is then read in runs of this many panels.
constexpr u64 kPackPanels = 4;
// A lone product whose row blocks of A at its full depth fit this many doubles (1 MiB, half a core's second-level
// cache) has its tiles taken a row block at a time: each part keeps the packed rows of the row block it runs
// for all the panel groups it takes there, instead of packing them again for every tile. Its tiles then cost
// little more to start than their multiply-adds, so it takes kKeptTilesFactor times as many, of groups of at
// least kKeptGroupPanels panels: the parts' last tiles are shorter and their ends come closer together (512^3:
// 110 tiles of 56 rows by 48 columns instead of 36 of 96 by 96).
constexpr u64 kKeptRowsDoubles = u64{1} << 17;
constexpr u64 kKeptTilesFactor = 3;
constexpr u64 kKeptGroupPanels = 2;
// ... and its units of B are its groups of panels when a group holds at most this many (wider groups, of
// products with many row blocks, keep units of kPackPanels: a unit is packed while the others wait for it or
// pack their own copies).
constexpr u64 kKeptMaxUnitPanels = 2 * kPackPanels;
// Multiply-adds from which a split call takes every worker as a helper besides the calling thread. Shorter ones
// (a few milliseconds on all cores) run one thread per worker: 512^3 at load 4, 90th percentile 3.2-3.4 ms with
// every worker against 0.9-1.4 ms, median 0.76-0.83 against 0.67-0.75 ms. Longer ones keep the extra thread,
// which beside other processes' threads takes a larger share of the processors (2048^3 at load 7: 67-68 against
// 70-75 ms with one helper fewer).
constexpr u64 kAllHelpersWork = u64{1} << 30;

u64 slab_depth_for(const GemmPackedGeometry& geo, u64 k) {
  const u64 panel_doubles = std::max<u64>(geo.panels * geo.nr, 1);
  return std::min(k, std::max(geo.kc, kSlabDoubles / panel_doubles / geo.kc * geo.kc));
}

// The tiles of one product: row blocks of `height` rows by groups of `per_group` panels, numbered row block by
// row block (the tiles of the first row block come first, one per group, so that the packing of B is spread
// over the parts).
struct TilePlan {
  u64 height = 0, row_tiles = 0, groups = 1, per_group = 0;
  u64 count() const { return row_tiles * groups; }
};

TilePlan plan_tiles(const GemmPackedGeometry& geo, u64 panels, u64 m, u64 wanted, u64 min_group_panels) {
  TilePlan p;
  p.height = geo.mc;
  p.row_tiles = (m + p.height - 1) / p.height;
  p.per_group = panels;
  // Full row blocks first, cut into groups of at least kMinGroupPanels panels; lower row blocks only when that
  // is not enough.
  if (panels > 0 && p.row_tiles < wanted) {
    p.groups = std::max<u64>(1, std::min((wanted + p.row_tiles - 1) / p.row_tiles,
                                         (panels + min_group_panels - 1) / min_group_panels));
    p.per_group = (panels + p.groups - 1) / p.groups;
    p.groups = (panels + p.per_group - 1) / p.per_group;
  }
  if (p.count() < wanted) {
    const u64 rows_each = (m * p.groups + wanted - 1) / wanted;
    p.height = std::min(geo.mc, std::max(geo.mr, (rows_each + geo.mr - 1) / geo.mr * geo.mr));
    p.row_tiles = (m + p.height - 1) / p.height;
  }
  return p;
}

// Unit states: (phase + 1) * 4 + {kPacking, kPacked}; a word of another phase means "not packed yet".
constexpr u64 kPacking = 1, kPacked = 2;
constexpr u64 tag(u64 phase, u64 state) { return (phase + 1) * 4 + state; }

// The shared state of one parallel call: the products, their tiles and the slots of packed B they share. The
// list's jobs are the products of a stack, or (`job_runs` != 0) the ranges of `job_runs` runs of panels of the
// one product jobs[0].
struct Session {
  const tavrel::GemmKernels* kernels;
  const GemmRowUpdateArgs* jobs;
  u64 count;
  u64 job_runs;
  GemmPackedGeometry geo;
  TilePlan plan;
  u64 k0, k1;          // the depth range of this call
  u64 range;           // its index among the depth ranges of a lone product (0 in a list)
  u64 blocks, runs;    // units of a slot: depth blocks x runs of panels
  u64 pack_panels;     // panels of a run
  u64 unit_doubles;    // room of one unit
  u64 slots;
  double* slab;        // slots x blocks x runs units
  std::atomic<u64>* state;  // one word per unit of every slot
  std::atomic<u64>* done;   // tiles finished per product (lists only)
  std::atomic<u64>* row_next;  // groups taken per row block, when parts keep their rows of A (else null)

  u64 phase(u64 job) const { return job + range; }
  const GemmRowUpdateArgs& args(u64 job) const { return jobs[job_runs != 0 ? 0 : job]; }
  // A job's slot is shared with the jobs `slots`, 2 `slots`, ... places before it in the list, which must all
  // have finished: the one just before may have finished on copies of its own while an older one still reads
  // the slot.
  bool slot_free(u64 job, u64 per_job) const {
    for (u64 j = job; j >= slots;) {
      j -= slots;
      if (done[j].load(std::memory_order_acquire) != per_job) return false;
    }
    return true;
  }
  u64 panel_begin(u64 job) const { return job_runs != 0 ? job * job_runs * kPackPanels : 0; }
  u64 panel_end(u64 job) const {
    return job_runs != 0 ? std::min(geo.panels, (job + 1) * job_runs * kPackPanels) : geo.panels;
  }
};

// What one part owns: its packed rows of A, and the unit it packed for itself (a unit that another part was
// still packing when this part needed it).
struct PartBuffers {
  std::optional<AlignedScratch> a_rows;
  std::optional<AlignedScratch> own_unit;
  u64 own_id = 0;  // phase * units + unit + 1 of the unit in own_unit, 0 for none
  // Kept rows of A (Session::row_next set): the packed row block `kept_block` - 1 (0 for none) at the call's
  // depths, with one zero flag per depth block and micro-tile of rows.
  std::optional<AlignedScratch> kept;
  std::unique_ptr<unsigned char[]> kept_zero;
  u64 kept_block = 0;
};

struct TileSource {
  const Session* s;
  PartBuffers* part;
  const GemmRowUpdateArgs* g;
  u64 job;
  u64 panel0, panel1;  // the job's panels
  bool shared;         // the job's slot is free for it
};

const double* locate(void* ctx, u64 pc, u64 jp) {
  TileSource& t = *static_cast<TileSource*>(ctx);
  const Session& s = *t.s;
  const u64 kb = (pc - s.k0) / s.geo.kc;
  const u64 kc = std::min(s.geo.kc, s.k1 - pc);
  const u64 q = (jp - t.panel0) / s.pack_panels;
  const u64 unit = kb * s.runs + q;
  const u64 first = t.panel0 + q * s.pack_panels;
  const u64 offset = (jp - first) * kc * s.geo.nr;
  const u64 panel_end = std::min(t.panel1, first + s.pack_panels);
  const u64 phase = s.phase(t.job);
  if (t.shared) {
    std::atomic<u64>& word = s.state[(t.job % s.slots) * s.blocks * s.runs + unit];
    double* shared = s.slab + ((t.job % s.slots) * s.blocks * s.runs + unit) * s.unit_doubles;
    u64 seen = word.load(std::memory_order_acquire);
    for (;;) {
      if (seen == tag(phase, kPacked)) return shared + offset;
      if (seen == tag(phase, kPacking)) break;  // another part is packing it: pack a copy, do not wait
      if (word.compare_exchange_weak(seen, tag(phase, kPacking), std::memory_order_acquire,
                                     std::memory_order_acquire)) {
        s.kernels->pack_b(*t.g, pc, pc + kc, first, panel_end, shared);
        word.store(tag(phase, kPacked), std::memory_order_release);
        return shared + offset;
      }
    }
  }
  const u64 id = phase * s.blocks * s.runs + unit + 1;
  if (t.part->own_id != id) {
    if (!t.part->own_unit) t.part->own_unit.emplace(s.unit_doubles);
    s.kernels->pack_b(*t.g, pc, pc + kc, first, panel_end, t.part->own_unit->p);
    t.part->own_id = id;
  }
  return t.part->own_unit->p + offset;
}

void run_tile(const Session& s, PartBuffers& part, u64 tile) {
  const u64 per_job = s.plan.count();
  const u64 job = tile / per_job, t = tile % per_job;
  const u64 r0 = (t / s.plan.groups) * s.plan.height;
  GemmRowUpdateArgs g = s.args(job);
  const u64 r1 = std::min(g.m, r0 + s.plan.height);
  const u64 panel0 = s.panel_begin(job), panel1 = s.panel_end(job);
  const u64 p0 = panel0 + (t % s.plan.groups) * s.plan.per_group;
  const u64 p1 = std::min(panel1, p0 + s.plan.per_group);
  // A range of columns narrower than the others has tiles with no panels (only a tile with panels may hold
  // the last one, which takes the columns past it).
  if (p0 < p1 || s.job_runs == 0) {
    const bool shared = s.slot_free(job, per_job);
    // Only the first depth range of a product that replaces C writes its tiles without reading them.
    g.c_zero = g.c_zero && s.range == 0;
    TileSource source{&s, &part, &g, job, panel0, panel1, shared};
    if (s.row_next != nullptr) {
      if (!part.kept) {
        part.kept.emplace(s.plan.height * (s.k1 - s.k0));
        part.kept_zero.reset(
            new unsigned char[(s.k1 - s.k0 + s.geo.kc - 1) / s.geo.kc * (s.plan.height / s.geo.mr)]);
      }
      const u64 block = t / s.plan.groups + 1;
      tavrel::GemmPackedRows rows{part.kept->p, part.kept_zero.get(), part.kept_block == block};
      s.kernels->row_update_packed_rows(g, {&locate, &source}, s.k0, s.k1, r0, r1, p0, p1, rows);
      part.kept_block = rows.packed ? block : 0;
    } else {
      if (!part.a_rows) part.a_rows.emplace(s.geo.kc * s.geo.mc);
      s.kernels->row_update_packed(g, {&locate, &source}, s.k0, s.k1, r0, r1, p0, p1, part.a_rows->p);
    }
  }
  if (s.done != nullptr) s.done[job].fetch_add(1, std::memory_order_release);
}

}  // namespace

bool packed_split_takes(u64 count, u64 k, u64 n) {
  const tavrel::GemmKernels& kernels = tavrel::gemm_kernels();
  if (kernels.row_update_packed == nullptr || count == 0) return false;
  // A nested call runs every part on this thread anyway: the per-band kernel does that without holding a
  // packed slab of B per thread (batches of large products on every worker at once).
  if (palvar::on_worker_thread() || palvar::IndexedRegion::inside()) return false;
  return count == 1 || slab_depth_for(kernels.packed_geometry(n), k) >= k;
}

bool run_packed_split(const GemmRowUpdateArgs* jobs, u64 count) {
  if (count == 0) return true;
  const u64 m = jobs[0].m, k = jobs[0].k, n = jobs[0].n;
  if (!packed_split_takes(count, k, n)) return false;
  if (m == 0 || n == 0) return true;
  if (k == 0) {
    for (u64 j = 0; j < count; ++j) {
      if (!jobs[j].c_zero) continue;
      for (u64 i = 0; i < m; ++i) std::fill_n(jobs[j].c + static_cast<std::int64_t>(i) * jobs[j].ldc, n, 0.0);
    }
    return true;
  }
  const tavrel::GemmKernels& kernels = tavrel::gemm_kernels();
  const u64 workers = palvar::global_executor_core().worker_count();
  const u64 parts = palvar::part_count(workers, ~u64{0} - 1);

  Session s{};
  s.kernels = &kernels;
  s.jobs = jobs;
  s.count = count;
  s.geo = kernels.packed_geometry(n);
  s.pack_panels = kPackPanels;
  s.unit_doubles = s.geo.kc * kPackPanels * s.geo.nr;
  s.runs = std::max<u64>((s.geo.panels + kPackPanels - 1) / kPackPanels, 1);
  // A lone product whose slab would pass the pooled size runs as a list of ranges of its columns at full depth
  // when two slots of one run each fit; deeper ones take ranges of depths at full width, one call each.
  u64 depth = slab_depth_for(s.geo, k);
  u64 jobs_count = count;
  if (count == 1) {
    u64 run_doubles = 0, all_doubles = 0;
    const u64 blocks = (k + s.geo.kc - 1) / s.geo.kc;
    const bool sized = !__builtin_mul_overflow(blocks, s.unit_doubles, &run_doubles) &&
                       !__builtin_mul_overflow(run_doubles, s.runs, &all_doubles);
    if (sized && all_doubles > kPooledSlabDoubles && 2 * run_doubles <= kPooledSlabDoubles) {
      const u64 per_slot = kPooledSlabDoubles / 2 / run_doubles;
      jobs_count = (s.runs + per_slot - 1) / per_slot;
      s.job_runs = (s.runs + jobs_count - 1) / jobs_count;
      jobs_count = (s.runs + s.job_runs - 1) / s.job_runs;
      s.runs = s.job_runs;
      s.count = jobs_count;
      depth = k;
    }
  }
  // A lone product takes a few tiles per part; in a list, the products (or ranges) together do.
  u64 wanted = wanted_tiles(workers, product_work(m, k, n));
  if (jobs_count > 1) wanted = std::max<u64>(1, std::min(wanted, (kTilesPerPart * parts + jobs_count - 1) / jobs_count));
  const bool keep_rows = jobs_count == 1 && s.job_runs == 0 && depth >= k && s.geo.mc * k <= kKeptRowsDoubles;
  const u64 panels = s.panel_end(0) - s.panel_begin(0);
  s.plan = keep_rows ? plan_tiles(s.geo, panels, m, wanted * kKeptTilesFactor, kKeptGroupPanels)
                     : plan_tiles(s.geo, panels, m, wanted, kMinGroupPanels);
  if (keep_rows && s.plan.per_group <= kKeptMaxUnitPanels) {
    // One unit per group of panels: tiles of different groups never need the same unit.
    s.pack_panels = s.plan.per_group;
    s.unit_doubles = s.geo.kc * s.pack_panels * s.geo.nr;
    s.runs = std::max<u64>((panels + s.pack_panels - 1) / s.pack_panels, 1);
  }
  s.blocks = (depth + s.geo.kc - 1) / s.geo.kc;
  const u64 slot_doubles = s.blocks * s.runs * s.unit_doubles;
  s.slots = s.job_runs != 0 ? 2
            : count == 1    ? 1
                            : std::clamp<u64>(kListSlabDoubles / slot_doubles, 1, std::min(count, parts + 1));
  AlignedScratch slab(s.slots * slot_doubles);
  s.slab = slab.p;
  std::unique_ptr<std::atomic<u64>[]> state(new std::atomic<u64>[s.slots * s.blocks * s.runs]);
  for (u64 u = 0; u < s.slots * s.blocks * s.runs; ++u) state[u].store(0, std::memory_order_relaxed);
  s.state = state.get();
  std::unique_ptr<std::atomic<u64>[]> done;
  if (jobs_count > 1) {
    done.reset(new std::atomic<u64>[jobs_count]);
    for (u64 j = 0; j < jobs_count; ++j) done[j].store(0, std::memory_order_relaxed);
    s.done = done.get();
  }

  std::unique_ptr<std::atomic<u64>[]> row_next;
  if (keep_rows) {
    row_next.reset(new std::atomic<u64>[s.plan.row_tiles]);
    s.row_next = row_next.get();
  }
  const u64 tiles = s.plan.count() * jobs_count;
  u64 work = 0;
  if (__builtin_mul_overflow(product_work(m, k, n), count, &work)) work = ~u64{0};
  // Below kAllHelpersWork, one thread per worker: with every worker besides the calling thread, one thread more
  // than the processors the workers stand for, one of them always waits for a core, and a short call ends only
  // when it gets its turn back.
  const u64 helpers = call_parts(workers, tiles, work < kAllHelpersWork) - 1;
  const u64 direct = direct_helpers(helpers, work);
  for (u64 range = 0, k0 = 0; k0 < k; ++range, k0 += depth) {
    s.range = range;
    s.k0 = k0;
    s.k1 = std::min(k, k0 + depth);
    std::atomic<u64> next{0};
    if (s.row_next != nullptr)
      for (u64 r = 0; r < s.plan.row_tiles; ++r) s.row_next[r].store(0, std::memory_order_relaxed);
    palvar::run_helped(helpers, [&] {
      PartBuffers part;
      if (s.row_next != nullptr) {
        // The parts take row blocks in the order they arrive. The groups of row block rb are taken from group
        // rb downwards: parts starting together start on different groups (and units of B), and the group a
        // part takes next is the first one of the part that started a row block before it, whose units that
        // part packed a tile earlier (going upwards, the parts would reach each other's units while they are
        // being packed, and pack copies of their own).
        const u64 rows = s.plan.row_tiles, groups = s.plan.groups;
        const u64 home = next.fetch_add(1, std::memory_order_relaxed) % rows;
        for (u64 step = 0; step < rows; ++step) {
          const u64 rb = (home + step) % rows;
          for (u64 q = s.row_next[rb].fetch_add(1, std::memory_order_relaxed); q < groups;
               q = s.row_next[rb].fetch_add(1, std::memory_order_relaxed)) {
            run_tile(s, part, rb * groups + (rb % groups + groups - q) % groups);
          }
        }
        return;
      }
      for (u64 t = next.fetch_add(1, std::memory_order_relaxed); t < tiles;
           t = next.fetch_add(1, std::memory_order_relaxed)) {
        run_tile(s, part, t);
      }
    }, direct);
  }
  return true;
}

}  // namespace zuna::detail
