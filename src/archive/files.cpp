// The archive's files: the atomic save (temporary file beside the target, flushed, renamed over it) and the read,
// both of regular files only.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>

#include "archive/detail.hpp"
#include "archive/file_source.hpp"
#include "archive/writer.hpp"
#include "base/failure.hpp"
#include "platform/file.hpp"
#include "platform/random.hpp"

namespace orlix_archive {
namespace {

namespace pf = orlix::platform;

std::atomic<SaveInterruptHook> g_interrupt_hook{nullptr};

ArchiveError os_error(const pf::OsError& e) {
  return ArchiveError{e.kind_name(), e.message() + " (os error " + std::to_string(e.code) + ")"};
}

// A failure of the system about `path` (the file, or the folder of the temporary file).
ArchiveError path_error(const pf::OsError& e, const std::string& path) {
  return ArchiveError{e.kind_name(), e.message(), e.code, path};
}

// Only regular files are loaded or replaced: a named pipe would wait in the open for a writer, a device may act on
// being opened, and a save must not put a file in the place of either. A folder is refused as the system refuses
// one (EISDIR), anything else as an invalid argument.
ArchiveError not_a_regular_file(const pf::FileStat& st, const std::string& path) {
  if (st.directory) return path_error(pf::OsError{EISDIR}, path);
  const pf::OsError e{EINVAL};
  return ArchiveError{e.kind_name(), "Not a regular file", e.code, path};
}

ArchiveResult<void> check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return orlix::Unexpected(ArchiveError{"InvalidInput", "file name contained an unexpected NUL byte"});
  }
  return {};
}

// The folder of `path` ("." for a bare name) and a fresh name for a temporary file in it.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string temporary_name(const std::string& folder) {
  std::uint64_t r = 0;
  if (!pf::os_random_bytes(&r, sizeof r)) {
    static std::atomic<std::uint64_t> counter{0};
    r = counter.fetch_add(1) ^ reinterpret_cast<std::uintptr_t>(&r);
  }
  char name[40];
  std::snprintf(name, sizeof name, "/.orlix-%016llx.tmp", static_cast<unsigned long long>(r));
  return folder + name;
}

// Writes every piece in order; a call that accepts no bytes fails the write.
ArchiveResult<void> write_all(pf::File& file, const std::vector<ArchivePiece>& pieces) {
  std::size_t first = 0;
  std::uint64_t done = 0;  // bytes of pieces[first] already written
  std::vector<pf::WriteSlice> slices;
  while (first < pieces.size()) {
    slices.clear();
    for (std::size_t i = first; i < pieces.size() && slices.size() < 64; ++i) {
      const std::uint64_t skip = i == first ? done : 0;
      slices.push_back({static_cast<const std::byte*>(pieces[i].data) + skip,
                        static_cast<std::size_t>(pieces[i].size - skip)});
    }
    auto n = file.write_gather(slices);
    if (!n) return orlix::Unexpected(os_error(n.error()));
    if (*n == 0) return orlix::Unexpected(ArchiveError{"WriteZero", "failed to write whole buffer"});
    std::uint64_t left = *n;
    while (first < pieces.size() && left >= pieces[first].size - done) {
      left -= pieces[first].size - done;
      done = 0;
      ++first;
    }
    done += left;
  }
  return {};
}

}  // namespace

// ---- ArchiveFileSource ---------------------------------------------------------------------------------------

namespace {
constexpr std::int64_t kWindowBytes = 1 << 20;  // metadata reads are served from a window this large
constexpr std::int64_t kDirectBytes = 1 << 18;  // copies from this size on go straight to their destination
}  // namespace

bool ArchiveFileSource::read_at(std::int64_t pos, std::int64_t len, std::byte* dst) {
  while (len > 0) {
    auto n = file_.read_at(static_cast<std::uint64_t>(pos), dst, static_cast<std::size_t>(len));
    if (!n) {
      error_ = os_error(n.error());
      return false;
    }
    if (*n == 0) {  // the file became shorter while it was read
      error_ = ArchiveError{"UnexpectedEof", "failed to fill whole buffer"};
      return false;
    }
    pos += static_cast<std::int64_t>(*n);
    dst += *n;
    len -= static_cast<std::int64_t>(*n);
  }
  return true;
}

const std::byte* ArchiveFileSource::view(std::int64_t pos, std::int64_t len) {
  if (error_) return nullptr;
  if (pos >= window_pos_ && pos + len <= window_pos_ + window_len_) return window_.get() + (pos - window_pos_);
  const std::int64_t want = std::min(std::max(len, kWindowBytes), size_ - pos);
  if (want > window_cap_) {
    // The window grows to the longest field the file announces (bounded by the file): one that cannot be allocated
    // fails the load ("memory allocation of <bytes> bytes failed") with the old window kept.
    std::byte* grown = new (std::nothrow) std::byte[static_cast<std::size_t>(want)];
    if (grown == nullptr) orlix::buffer_allocation_failure(static_cast<std::size_t>(want));
    window_.reset(grown);
    window_cap_ = want;
  }
  window_len_ = 0;
  if (!read_at(pos, want, window_.get())) return nullptr;
  window_pos_ = pos;
  window_len_ = want;
  return window_.get();
}

bool ArchiveFileSource::copy(std::int64_t pos, std::int64_t len, void* dst) {
  if (error_) return false;
  if (len >= kDirectBytes) return read_at(pos, len, static_cast<std::byte*>(dst));
  const std::byte* v = view(pos, len);
  if (v == nullptr) return false;
  std::memcpy(dst, v, static_cast<std::size_t>(len));
  return true;
}

void set_save_interrupt_hook(SaveInterruptHook hook) noexcept { g_interrupt_hook.store(hook); }

namespace {

// Where a save puts its file: `path` itself, or the file at the end of its links, and what is there now.
struct SaveTarget {
  std::string path;
  std::optional<pf::FileStat> existing;  // none for a new file
};

ArchiveResult<SaveTarget> save_target(const std::string& path) {
  auto here = pf::link_stat_path(path);
  if (!here) {
    if (here.error().code == ENOENT) return SaveTarget{path, std::nullopt};
    return orlix::Unexpected(path_error(here.error(), path));
  }
  SaveTarget target{path, *here};
  if (here->link) {
    // The link stays; the file it leads to is replaced (a dangling link leads to none and fails here).
    auto resolved = pf::resolve_path(path);
    if (!resolved) return orlix::Unexpected(path_error(resolved.error(), path));
    auto there = pf::stat_path(*resolved);
    if (!there) return orlix::Unexpected(path_error(there.error(), path));
    target = SaveTarget{std::move(*resolved), *there};
  }
  if (!target.existing->regular) return orlix::Unexpected(not_a_regular_file(*target.existing, path));
  return target;
}

}  // namespace

ArchiveResult<void> save_state_archive(const orlix::NamedTensorMap& tensors, const std::string& path) {
  if (auto r = check_path(path); !r) return r;
  auto plan = plan_state_archive(tensors);
  if (!plan) return orlix::Unexpected(plan.error());
  auto target = save_target(path);
  if (!target) return orlix::Unexpected(std::move(target).error());

  const std::string folder = folder_of(target->path);
  std::string temp;
  pf::File file;
  for (int attempt = 0;; ++attempt) {
    temp = temporary_name(folder);
    auto f = pf::File::create_new(temp);
    if (f) {
      file = std::move(*f);
      break;
    }
    if (f.error().kind_name() != "AlreadyExists" || attempt == 8) {
      return orlix::Unexpected(path_error(f.error(), folder));
    }
  }
  // From here on the temporary file goes away on every failure; the target is untouched until the rename.
  auto fail = [&](ArchiveError e) -> ArchiveResult<void> {
    if (file.is_open()) (void)file.close();
    (void)pf::remove_path(temp);
    return orlix::Unexpected(std::move(e));
  };
  // A file replaced keeps its permission bits. Its cached pages are released before the new bytes are written
  // (they go when the rename replaces it anyway), so the write finds free pages instead of reclaiming others.
  if (target->existing) {
    (void)file.set_mode(target->existing->mode);
    pf::drop_cached_pages(target->path);
  }
  if (auto r = write_all(file, plan->pieces); !r) return fail(r.error());
  if (auto r = file.sync(); !r) return fail(os_error(r.error()));
  if (auto r = file.close(); !r) return fail(os_error(r.error()));
  if (SaveInterruptHook hook = g_interrupt_hook.load(); hook != nullptr && !hook(temp)) {
    return fail(ArchiveError{"Interrupted", "state archive save interrupted"});
  }
  if (auto r = pf::rename_path(temp, target->path); !r) return fail(os_error(r.error()));
  // The rename itself reaches the device with its folder; the new file is complete either way, so a failure to
  // flush the folder is not reported.
  (void)pf::sync_directory(folder);
  return {};
}

ArchiveResult<orlix::NamedTensorMap> load_state_archive(const std::string& path) {
  if (auto r = check_path(path); !r) return orlix::Unexpected(r.error());
  // The path is looked at before it is opened, so a pipe or a device is never opened; should it be swapped for
  // one meanwhile, the open does not wait and what it opened is looked at again.
  // A path that cannot be looked at or opened (missing, not readable) fails with the system's error as before; a
  // link that leads nowhere exists but names no file, and is refused naming the path.
  auto named = pf::stat_path(path);
  if (!named) {
    if (pf::link_stat_path(path)) return orlix::Unexpected(path_error(named.error(), path));
    return orlix::Unexpected(os_error(named.error()));
  }
  if (!named->regular) return orlix::Unexpected(not_a_regular_file(*named, path));
  auto file = pf::File::open_read(path);
  if (!file) return orlix::Unexpected(os_error(file.error()));
  auto st = file->stat();
  if (!st) return orlix::Unexpected(os_error(st.error()));
  if (!st->regular) return orlix::Unexpected(not_a_regular_file(*st, path));
  // A file past the size limit fails as a read that stops one byte past the limit would, whatever its length.
  const std::uint64_t cap = StateArchiveLimits{}.archive_bytes + 1;
  if (st->size >= cap) return orlix::Unexpected(check_archive_limit("archive bytes", cap - 1, cap).error());
  ArchiveFileSource source(*file, static_cast<std::int64_t>(st->size));
  return decode_state_archive_file(source);
}

}  // namespace orlix_archive
