// The archive reader: the structural check of the image (every piece inside the file, before what refers to it,
// in order), the content check (magic, version, limits, names), the scalar checks, then the copies of the
// payloads into new tensors.
//
// Positions are signed 64-bit values computed from the file's fields; each is compared with the bounds of its
// window before anything at it is read, so no field, however corrupt, makes the reader address outside the image.
#include <unordered_set>

#include "archive/detail.hpp"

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
  std::string_view name;
  std::int64_t shape_pos;
  std::uint32_t rank;
  std::int64_t payload_pos;
  std::uint32_t payload_bytes;
};

struct ImageLayout {
  std::int64_t root;
  std::string_view dtype;
  std::vector<EntryView> entries;
};

class Checker {
 public:
  explicit Checker(std::span<const std::byte> image)
      : p_(image.data()), n_(static_cast<std::int64_t>(image.size())) {}

  // The string field at `field` (8 bytes inside the image) within the window [low, high); advances `low` past an
  // out-of-line string's bytes.
  bool string_field(std::int64_t field, std::int64_t& low, std::int64_t high, std::string_view& out) const {
    const std::byte* f = p_ + field;
    const auto first = static_cast<unsigned>(f[0]);
    if (first >= 0x80 && first <= 0xBF) {
      const std::uint32_t tag = load_le<std::uint32_t>(f);
      const std::int64_t len = (static_cast<std::int64_t>(tag >> 8) << 6) | (tag & 0x3F);
      if (len < 9) return false;
      const std::int64_t at = field + load_le<std::int32_t>(f + 4);
      if (at < low || at > high || len > high - at) return false;
      if (!valid_utf8(p_ + at, len)) return false;
      out = std::string_view(reinterpret_cast<const char*>(p_ + at), static_cast<std::size_t>(len));
      low = at + len;
      return true;
    }
    std::int64_t len = 0;
    while (len < 8 && static_cast<unsigned>(f[len]) != 0xFF) ++len;
    if (!valid_utf8(f, len)) return false;
    out = std::string_view(reinterpret_cast<const char*>(f), static_cast<std::size_t>(len));
    return true;
  }

  bool layout(ImageLayout& out) const {
    if (n_ < static_cast<std::int64_t>(kRootBytes) || (n_ - static_cast<std::int64_t>(kRootBytes)) % 4 != 0)
      return false;
    const std::int64_t root = n_ - static_cast<std::int64_t>(kRootBytes);
    out.root = root;
    std::int64_t low = 0;
    if (!string_field(root + 8, low, root, out.dtype)) return false;
    const std::int64_t entries = root + 20 + load_le<std::int32_t>(p_ + root + 20);
    const std::int64_t count = load_le<std::uint32_t>(p_ + root + 24);
    if (entries < low || entries % 4 != 0 || entries > root ||
        count > (root - entries) / static_cast<std::int64_t>(kEntryBytes))
      return false;
    out.entries.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t e = entries + static_cast<std::int64_t>(kEntryBytes) * i;
      EntryView v{};
      if (!string_field(e, low, entries, v.name)) return false;
      v.shape_pos = e + 8 + load_le<std::int32_t>(p_ + e + 8);
      v.rank = load_le<std::uint32_t>(p_ + e + 12);
      const std::int64_t shape_end = v.shape_pos + 8 * static_cast<std::int64_t>(v.rank);
      if (v.shape_pos < low || v.shape_pos % 8 != 0 || v.shape_pos > entries || shape_end > entries) return false;
      v.payload_pos = e + 16 + load_le<std::int32_t>(p_ + e + 16);
      v.payload_bytes = load_le<std::uint32_t>(p_ + e + 20);
      if (v.payload_pos < shape_end || v.payload_pos + static_cast<std::int64_t>(v.payload_bytes) > entries)
        return false;
      low = v.payload_pos + v.payload_bytes;
      out.entries.push_back(v);
    }
    return true;
  }

  std::uint64_t extent(const EntryView& v, std::uint32_t axis) const {
    return load_le<std::uint64_t>(p_ + v.shape_pos + 8 * static_cast<std::int64_t>(axis));
  }
  const std::byte* at(std::int64_t pos) const { return p_ + pos; }

 private:
  const std::byte* p_;
  std::int64_t n_;
};

}  // namespace

ArchiveResult<orlix::NamedTensorMap> decode_state_archive(std::span<const std::byte> image) {
  const StateArchiveLimits limits;
  if (auto r = check_archive_limit("archive bytes", limits.archive_bytes, image.size()); !r)
    return orlix::Unexpected(r.error());
  const Checker c(image);
  ImageLayout layout;
  if (!c.layout(layout)) return orlix::Unexpected(invalid_data(kStructureText));

  // Content: magic, version, count, then each entry's name, rank, limits and the running payload total.
  const std::byte* root = c.at(layout.root);
  if (load_le<std::uint32_t>(root) != STATE_ARCHIVE_MAGIC)
    return orlix::Unexpected(invalid_data("invalid state archive magic"));
  if (const auto version = load_le<std::uint32_t>(root + 4); version != STATE_ARCHIVE_VERSION)
    return orlix::Unexpected(invalid_data("unsupported state archive version " + std::to_string(version)));
  if (auto r = check_archive_limit("tensor count", limits.tensor_count, layout.entries.size()); !r)
    return orlix::Unexpected(r.error());
  std::vector<std::uint64_t> counts;
  counts.reserve(layout.entries.size());
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(layout.entries.size());
    std::uint64_t aggregate = 0;
    for (const EntryView& v : layout.entries) {
      if (auto r = check_tensor_name(v.name, limits); !r) return orlix::Unexpected(r.error());
      if (!seen.insert(v.name).second) {
        std::string m = "duplicate tensor name '";
        m.append(v.name).append("'");
        return orlix::Unexpected(invalid_data(std::move(m)));
      }
      if (auto r = check_archive_limit("tensor rank", limits.tensor_rank, v.rank); !r)
        return orlix::Unexpected(r.error());
      std::uint64_t shape[64];
      for (std::uint32_t a = 0; a < v.rank; ++a) shape[a] = c.extent(v, a);
      auto count = check_tensor_entry_limits(v.name, std::span<const std::uint64_t>(shape, v.rank), v.payload_bytes,
                                             limits);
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
    if (auto r = check_byte_count(v.name, counts[i], bytes); !r) return orlix::Unexpected(r.error());
    if (auto r = check_payload_size(v.name, bytes, v.payload_bytes); !r) return orlix::Unexpected(r.error());
  }
  orlix::NamedTensorMap map;
  map.reserve(layout.entries.size());
  for (std::size_t i = 0; i < layout.entries.size(); ++i) {
    const EntryView& v = layout.entries[i];
    orlix::ShapeVec shape(v.rank, 0);
    for (std::uint32_t a = 0; a < v.rank; ++a) shape[a] = c.extent(v, a);
    orlix::TensorData t = orlix::TensorData::uninit(std::move(shape));
    if (v.payload_bytes != 0) std::memcpy(t.mut_elements().data(), c.at(v.payload_pos), v.payload_bytes);
    map.emplace(std::string(v.name), std::move(t));
  }
  return map;
}

}  // namespace orlix_archive
