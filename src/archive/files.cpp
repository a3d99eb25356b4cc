// The archive's files: the atomic save (temporary file beside the target, flushed, renamed over it) and the
// bounded read.
#include <atomic>
#include <cstdio>
#include <memory>

#include "archive/detail.hpp"
#include "archive/file_source.hpp"
#include "archive/writer.hpp"
#include "platform/file.hpp"
#include "platform/random.hpp"

namespace orlix_archive {
namespace {

namespace pf = orlix::platform;

std::atomic<SaveInterruptHook> g_interrupt_hook{nullptr};

ArchiveError os_error(const pf::OsError& e) {
  return ArchiveError{e.kind_name(), e.message() + " (os error " + std::to_string(e.code) + ")"};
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
    window_.reset(new std::byte[static_cast<std::size_t>(want)]);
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

ArchiveResult<void> save_state_archive(const orlix::NamedTensorMap& tensors, const std::string& path) {
  if (auto r = check_path(path); !r) return r;
  auto plan = plan_state_archive(tensors);
  if (!plan) return orlix::Unexpected(plan.error());

  const std::string folder = folder_of(path);
  std::string temp;
  pf::File file;
  for (int attempt = 0;; ++attempt) {
    temp = temporary_name(folder);
    auto f = pf::File::create_new(temp);
    if (f) {
      file = std::move(*f);
      break;
    }
    if (f.error().kind_name() != "AlreadyExists" || attempt == 8) return orlix::Unexpected(os_error(f.error()));
  }
  // From here on the temporary file goes away on every failure; the target is untouched until the rename.
  auto fail = [&](ArchiveError e) -> ArchiveResult<void> {
    if (file.is_open()) (void)file.close();
    (void)pf::remove_path(temp);
    return orlix::Unexpected(std::move(e));
  };
  // A file replaced keeps its permission bits. Its cached pages are released before the new bytes are written
  // (they go when the rename replaces it anyway), so the write finds free pages instead of reclaiming others.
  if (auto existing = pf::stat_path(path); existing && existing->regular) {
    (void)file.set_mode(existing->mode);
    pf::drop_cached_pages(path);
  }
  if (auto r = write_all(file, plan->pieces); !r) return fail(r.error());
  if (auto r = file.sync(); !r) return fail(os_error(r.error()));
  if (auto r = file.close(); !r) return fail(os_error(r.error()));
  if (SaveInterruptHook hook = g_interrupt_hook.load(); hook != nullptr && !hook(temp)) {
    return fail(ArchiveError{"Interrupted", "state archive save interrupted"});
  }
  if (auto r = pf::rename_path(temp, path); !r) return fail(os_error(r.error()));
  // The rename itself reaches the device with its folder; the new file is complete either way, so a failure to
  // flush the folder is not reported.
  (void)pf::sync_directory(folder);
  return {};
}

ArchiveResult<orlix::NamedTensorMap> load_state_archive(const std::string& path) {
  if (auto r = check_path(path); !r) return orlix::Unexpected(r.error());
  auto file = pf::File::open_read(path);
  if (!file) return orlix::Unexpected(os_error(file.error()));
  // A regular file is read on demand (its size is known); anything else is read to its end, but never more than
  // one byte past the size limit, so an oversized stream fails the limit check without being held whole.
  const std::uint64_t cap = StateArchiveLimits{}.archive_bytes + 1;
  if (auto st = file->stat(); st && st->regular) {
    // Reading would stop at the cap with this very result; a file known to reach it need not be read.
    if (st->size >= cap) return orlix::Unexpected(check_archive_limit("archive bytes", cap - 1, cap).error());
    ArchiveFileSource source(*file, static_cast<std::int64_t>(st->size));
    return decode_state_archive_file(source);
  }
  std::uint64_t capacity = 64 * 1024;
  std::unique_ptr<std::byte[]> buffer(new std::byte[capacity]);
  std::uint64_t size = 0;
  while (size < cap) {
    if (size == capacity) {
      const std::uint64_t grown = std::min(capacity * 2, cap);
      std::unique_ptr<std::byte[]> bigger(new std::byte[grown]);
      std::memcpy(bigger.get(), buffer.get(), size);
      buffer = std::move(bigger);
      capacity = grown;
    }
    auto n = file->read(buffer.get() + size, static_cast<std::size_t>(capacity - size));
    if (!n) return orlix::Unexpected(os_error(n.error()));
    if (*n == 0) break;
    size += *n;
  }
  return decode_state_archive(std::span<const std::byte>(buffer.get(), static_cast<std::size_t>(size)));
}

}  // namespace orlix_archive
