// Files: whole-file reads and writes for the state archive, and the renames and directory syncs that make a
// replacement atomic.
//
// Every descriptor is opened close-on-exec. Reads and writes retry a call interrupted by a signal (EINTR); other
// failures return the errno of the failed call. Paths are passed to the system as given (the caller refuses a path
// holding a NUL byte, which the system would cut short).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "platform/os_error.hpp"

namespace orlix::platform {

struct FileStat {
  bool regular = false;
  bool directory = false;
  bool link = false;  // a symbolic link: only `link_stat_path` looks at a link itself
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits (07777)
};

// One piece of a gathered write.
struct WriteSlice {
  const void* data = nullptr;
  std::size_t size = 0;
};

class File {
 public:
  File() = default;
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // An existing file, for reading. The open never waits: a named pipe without a writer, or a device that would
  // wait for its line, opens at once (the caller checks with stat() what it opened).
  static Expected<File, OsError> open_read(const std::string& path) noexcept;
  // A new file, for writing; fails with EEXIST when anything already has the name (a dangling link included), so
  // it never writes through a link or into another's file. `mode` is filtered by the process's umask.
  static Expected<File, OsError> create_new(const std::string& path, std::uint32_t mode = 0666) noexcept;

  bool is_open() const noexcept { return fd_ >= 0; }

  // Up to `len` bytes; 0 at end of file.
  Expected<std::size_t, OsError> read(void* buf, std::size_t len) noexcept;
  // Up to `len` bytes from `offset`, leaving the file position alone; 0 at or past the end of file.
  Expected<std::size_t, OsError> read_at(std::uint64_t offset, void* buf, std::size_t len) noexcept;
  // Up to the total of `slices`, gathered in order (at most the system's slice count per call); the number of
  // bytes written, which may be short.
  Expected<std::size_t, OsError> write_gather(std::span<const WriteSlice> slices) noexcept;
  Expected<FileStat, OsError> stat() const noexcept;
  Expected<void, OsError> set_mode(std::uint32_t mode) noexcept;
  // Flushes the file's data and metadata to the storage device.
  Expected<void, OsError> sync() noexcept;
  // Closes the descriptor, reporting the error of the close (a deferred write error on some file systems).
  Expected<void, OsError> close() noexcept;

 private:
  explicit File(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

// The file a path names, following links.
Expected<FileStat, OsError> stat_path(const std::string& path) noexcept;
// The same without following a link in the last component (a link reports `link`).
Expected<FileStat, OsError> link_stat_path(const std::string& path) noexcept;
// The absolute path of what `path` names, every link and every "." and ".." resolved; fails when any part of it
// is missing (a dangling link included).
Expected<std::string, OsError> resolve_path(const std::string& path);
// Renames `from` to `to`, replacing `to` atomically when it exists.
Expected<void, OsError> rename_path(const std::string& from, const std::string& to) noexcept;
Expected<void, OsError> remove_path(const std::string& path) noexcept;
// Flushes a directory's entries (a rename inside it) to the storage device.
Expected<void, OsError> sync_directory(const std::string& path) noexcept;
// Asks the system to drop the cached pages of the regular file at `path` (not through a link): a hint before the
// file is replaced, so the pages it holds are free for the new file's writes. Never blocks on a special file;
// every failure is ignored.
void drop_cached_pages(const std::string& path) noexcept;

// ---- test seam --------------------------------------------------------------------------------------------

// The calls that take data to the storage device, as a test's observer sees them: after every successful
// `File::write_gather` and `File::sync` (`fd`: the descriptor; `path`, `to`: empty), `rename_path` (`fd`: -1;
// `path` -> `to`) and `sync_directory` (`fd`: -1; `path`: the directory). None is set outside tests.
enum class FileStep : std::uint8_t { write, sync, rename, sync_directory };
using FileStepObserver = void (*)(FileStep step, int fd, std::string_view path, std::string_view to);
void set_file_step_observer(FileStepObserver observer) noexcept;

}  // namespace orlix::platform
