// The archive reader: the structural check of the image (every piece inside the file, before what refers to it,
// in order), the content check (magic, version, limits, names), the scalar checks, then the copies of the
// payloads into new tensors.
//
// Positions are signed 64-bit values computed from the file's fields; each is compared with the bounds of its
// window before anything at it is read, so no field, however corrupt, makes the reader address outside the image.
#include <optional>
#include <unordered_set>

#include "archive/detail.hpp"
#include "archive/file_source.hpp"

namespace orlix_archive {
namespace {

constexpr const char* kStructureText = "invalid state archive: the file's pieces do not follow the archive layout";

bool valid_utf8(const std::byte* bytes, std::int64_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  std::int64_t i = 0;
  while (i < n) {
    const unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::int64_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::int64_t k = 1; k < len; ++k) {
      const unsigned cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    i += len;
  }
  return true;
}

struct EntryView {
  std::size_t name_at;  // the name's bytes in the checker's name store
  std::size_t name_len;
  std::int64_t shape_pos;
  std::uint32_t rank;
  std::int64_t payload_pos;
  std::uint32_t payload_bytes;
};

struct ImageLayout {
  std::int64_t root;
  std::string dtype;
  std::vector<EntryView> entries;
  std::string names;  // every entry's name, one after another
  std::string_view name(const EntryView& v) const { return std::string_view(names).substr(v.name_at, v.name_len); }
};

// The structural check over a source of the archive's bytes (`view(pos, len)`: a pointer to len bytes at pos,
// valid until the next view; null when they cannot be read). Positions are checked against the file before
// they are viewed.
template <class Source>
class Checker {
 public:
  explicit Checker(Source& source) : src_(source), n_(source.size()) {}

  // The string field at `field` (8 bytes inside the file) within the window [low, high), appended to `out`;
  // advances `low` past an out-of-line string's bytes.
  bool string_field(std::int64_t field, std::int64_t& low, std::int64_t high, std::string& out) const {
    const std::byte* f = src_.view(field, 8);
    if (f == nullptr) return false;
    const auto first = static_cast<unsigned>(f[0]);
    if (first >= 0x80 && first <= 0xBF) {
      const std::uint32_t tag = load_le<std::uint32_t>(f);
      const std::int64_t len = (static_cast<std::int64_t>(tag >> 8) << 6) | (tag & 0x3F);
      if (len < 9) return false;
      const std::int64_t at = field + load_le<std::int32_t>(f + 4);
      if (at < low || at > high || len > high - at) return false;
      const std::byte* bytes = src_.view(at, len);
      if (bytes == nullptr || !valid_utf8(bytes, len)) return false;
      out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(len));
      low = at + len;
      return true;
    }
    std::int64_t len = 0;
    while (len < 8 && static_cast<unsigned>(f[len]) != 0xFF) ++len;
    if (!valid_utf8(f, len)) return false;
    out.append(reinterpret_cast<const char*>(f), static_cast<std::size_t>(len));
    return true;
  }

  bool layout(ImageLayout& out) const {
    if (n_ < static_cast<std::int64_t>(kRootBytes) || (n_ - static_cast<std::int64_t>(kRootBytes)) % 4 != 0)
      return false;
    const std::int64_t root = n_ - static_cast<std::int64_t>(kRootBytes);
    out.root = root;
    std::int64_t low = 0;
    if (!string_field(root + 8, low, root, out.dtype)) return false;
    const std::byte* r = src_.view(root, static_cast<std::int64_t>(kRootBytes));
    if (r == nullptr) return false;
    const std::int64_t entries = root + 20 + load_le<std::int32_t>(r + 20);
    const std::int64_t count = load_le<std::uint32_t>(r + 24);
    if (entries < low || entries % 4 != 0 || entries > root ||
        count > (root - entries) / static_cast<std::int64_t>(kEntryBytes))
      return false;
    out.entries.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t e = entries + static_cast<std::int64_t>(kEntryBytes) * i;
      EntryView v{};
      v.name_at = out.names.size();
      if (!string_field(e, low, entries, out.names)) return false;
      v.name_len = out.names.size() - v.name_at;
      const std::byte* f = src_.view(e, static_cast<std::int64_t>(kEntryBytes));
      if (f == nullptr) return false;
      v.shape_pos = e + 8 + load_le<std::int32_t>(f + 8);
      v.rank = load_le<std::uint32_t>(f + 12);
      const std::int64_t shape_end = v.shape_pos + 8 * static_cast<std::int64_t>(v.rank);
      if (v.shape_pos < low || v.shape_pos % 8 != 0 || v.shape_pos > entries || shape_end > entries) return false;
      v.payload_pos = e + 16 + load_le<std::int32_t>(f + 16);
      v.payload_bytes = load_le<std::uint32_t>(f + 20);
      if (v.payload_pos < shape_end || v.payload_pos + static_cast<std::int64_t>(v.payload_bytes) > entries)
        return false;
      low = v.payload_pos + v.payload_bytes;
      out.entries.push_back(v);
    }
    return true;
  }

 private:
  Source& src_;
  std::int64_t n_;
};

// The bytes of an archive held in memory.
class MemorySource {
 public:
  explicit MemorySource(std::span<const std::byte> image) : image_(image) {}
  std::int64_t size() const { return static_cast<std::int64_t>(image_.size()); }
  const std::byte* view(std::int64_t pos, std::int64_t) const { return image_.data() + pos; }
  bool copy(std::int64_t pos, std::int64_t len, void* dst) const {
    std::memcpy(dst, image_.data() + pos, static_cast<std::size_t>(len));
    return true;
  }
  const std::optional<ArchiveError>& error() const { return error_; }

 private:
  std::span<const std::byte> image_;
  std::optional<ArchiveError> error_;
};


template <class Source>
ArchiveResult<orlix::NamedTensorMap> decode_from(Source& src) {
  const StateArchiveLimits limits;
  if (auto r = check_archive_limit("archive bytes", limits.archive_bytes, static_cast<std::uint64_t>(src.size())); !r)
    return orlix::Unexpected(r.error());
  ImageLayout layout;
  const bool valid = Checker<Source>(src).layout(layout);
  if (src.error()) return orlix::Unexpected(*src.error());
  if (!valid) return orlix::Unexpected(invalid_data(kStructureText));

  // Content: magic, version, count, then each entry's name, rank, limits and the running payload total.
  std::byte root[kRootBytes];
  if (!src.copy(layout.root, static_cast<std::int64_t>(kRootBytes), root)) return orlix::Unexpected(*src.error());
  if (load_le<std::uint32_t>(root) != STATE_ARCHIVE_MAGIC)
    return orlix::Unexpected(invalid_data("invalid state archive magic"));
  if (const auto version = load_le<std::uint32_t>(root + 4); version != STATE_ARCHIVE_VERSION)
    return orlix::Unexpected(invalid_data("unsupported state archive version " + std::to_string(version)));
  if (auto r = check_archive_limit("tensor count", limits.tensor_count, layout.entries.size()); !r)
    return orlix::Unexpected(r.error());
  std::vector<std::uint64_t> counts;
  std::vector<std::uint64_t> extents;  // every entry's shape, one after another
  counts.reserve(layout.entries.size());
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(layout.entries.size());
    std::uint64_t aggregate = 0;
    for (const EntryView& v : layout.entries) {
      const std::string_view name = layout.name(v);
      if (auto r = check_tensor_name(name, limits); !r) return orlix::Unexpected(r.error());
      if (!seen.insert(name).second) {
        std::string m = "duplicate tensor name '";
        m.append(name).append("'");
        return orlix::Unexpected(invalid_data(std::move(m)));
      }
      if (auto r = check_archive_limit("tensor rank", limits.tensor_rank, v.rank); !r)
        return orlix::Unexpected(r.error());
      const std::size_t first = extents.size();
      extents.resize(first + v.rank);
      if (v.rank != 0 && !src.copy(v.shape_pos, 8 * static_cast<std::int64_t>(v.rank), extents.data() + first))
        return orlix::Unexpected(*src.error());
      auto count = check_tensor_entry_limits(name, std::span<const std::uint64_t>(extents.data() + first, v.rank),
                                             v.payload_bytes, limits);
      if (!count) return orlix::Unexpected(count.error());
      counts.push_back(*count);
      if (auto r = add_aggregate(aggregate, v.payload_bytes, limits); !r) return orlix::Unexpected(r.error());
    }
  }
  if (layout.dtype != "f64") {
    std::string m = "state scalar mismatch: archive ";
    m.append(layout.dtype).append(", requested f64");
    return orlix::Unexpected(invalid_data(std::move(m)));
  }
  if (static_cast<unsigned>(root[16]) != 1)
    return orlix::Unexpected(invalid_data("state archive scalar byte order differs from this host"));

  // The tensors. Every size below was checked above; the element count still has to match the payload.
  for (std::size_t i = 0; i < layout.entries.size(); ++i) {
    const EntryView& v = layout.entries[i];
    std::uint64_t bytes = 0;
    if (auto r = check_byte_count(layout.name(v), counts[i], bytes); !r) return orlix::Unexpected(r.error());
    if (auto r = check_payload_size(layout.name(v), bytes, v.payload_bytes); !r) return orlix::Unexpected(r.error());
  }
  orlix::NamedTensorMap map;
  map.reserve(layout.entries.size());
  std::size_t first = 0;
  for (const EntryView& v : layout.entries) {
    orlix::ShapeVec shape(std::span<const std::uint64_t>(extents.data() + first, v.rank));
    first += v.rank;
    orlix::TensorData t = orlix::TensorData::uninit(std::move(shape));
    if (v.payload_bytes != 0 && !src.copy(v.payload_pos, v.payload_bytes, t.mut_elements().data()))
      return orlix::Unexpected(*src.error());
    map.emplace(std::string(layout.name(v)), std::move(t));
  }
  return map;
}

}  // namespace

ArchiveResult<orlix::NamedTensorMap> decode_state_archive(std::span<const std::byte> image) {
  MemorySource src(image);
  return decode_from(src);
}

ArchiveResult<orlix::NamedTensorMap> decode_state_archive_file(ArchiveFileSource& source) {
  return decode_from(source);
}

}  // namespace orlix_archive
