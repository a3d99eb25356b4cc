#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace orlix::platform {

namespace {
std::atomic<FileStepObserver> g_step_observer{nullptr};

void observe(FileStep step, int fd, std::string_view path = {}, std::string_view to = {}) noexcept {
  if (FileStepObserver o = g_step_observer.load(std::memory_order_acquire); o != nullptr) o(step, fd, path, to);
}
}  // namespace

void set_file_step_observer(FileStepObserver observer) noexcept {
  g_step_observer.store(observer, std::memory_order_release);
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<File, OsError> File::open_read(const std::string& path) noexcept {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(OsError::last());
  return File(fd);
}

Expected<File, OsError> File::create_new(const std::string& path, std::uint32_t mode) noexcept {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(OsError::last());
  return File(fd);
}

Expected<std::size_t, OsError> File::read(void* buf, std::size_t len) noexcept {
  while (true) {
    const ssize_t n = ::read(fd_, buf, std::min<std::size_t>(len, SSIZE_MAX));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Unexpected(OsError::last());
  }
}

Expected<std::size_t, OsError> File::read_at(std::uint64_t offset, void* buf, std::size_t len) noexcept {
  while (true) {
    const ssize_t n = ::pread(fd_, buf, std::min<std::size_t>(len, SSIZE_MAX), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Unexpected(OsError::last());
  }
}

Expected<std::size_t, OsError> File::write_gather(std::span<const WriteSlice> slices) noexcept {
  iovec iov[64];
  const std::size_t count = std::min<std::size_t>(slices.size(), std::size(iov));
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Keep the sum below the largest count one call may report.
    const std::size_t room = static_cast<std::size_t>(SSIZE_MAX) - total;
    iov[i].iov_base = const_cast<void*>(slices[i].data);
    iov[i].iov_len = std::min(slices[i].size, room);
    total += iov[i].iov_len;
  }
  while (true) {
    const ssize_t n = ::writev(fd_, iov, static_cast<int>(count));
    if (n >= 0) {
      observe(FileStep::write, fd_);
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return Unexpected(OsError::last());
  }
}

namespace {
FileStat to_stat(const struct stat& st) noexcept {
  return FileStat{S_ISREG(st.st_mode), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode),
                  static_cast<std::uint64_t>(st.st_size), static_cast<std::uint32_t>(st.st_mode & 07777)};
}
}  // namespace

Expected<FileStat, OsError> File::stat() const noexcept {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Unexpected(OsError::last());
  return to_stat(st);
}

Expected<void, OsError> File::set_mode(std::uint32_t mode) noexcept {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return Unexpected(OsError::last());
  return {};
}

Expected<void, OsError> File::sync() noexcept {
  int r;
  do {
    r = ::fsync(fd_);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Unexpected(OsError::last());
  observe(FileStep::sync, fd_);
  return {};
}

Expected<void, OsError> File::close() noexcept {
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is gone after close whatever it returns (EINTR included), so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return Unexpected(OsError::last());
  return {};
}

Expected<FileStat, OsError> stat_path(const std::string& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Unexpected(OsError::last());
  return to_stat(st);
}

Expected<FileStat, OsError> link_stat_path(const std::string& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Unexpected(OsError::last());
  return to_stat(st);
}

Expected<std::string, OsError> resolve_path(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (resolved == nullptr) return Unexpected(OsError::last());
  return std::string(resolved.get());
}

Expected<void, OsError> rename_path(const std::string& from, const std::string& to) noexcept {
  if (::rename(from.c_str(), to.c_str()) != 0) return Unexpected(OsError::last());
  observe(FileStep::rename, -1, from, to);
  return {};
}

Expected<void, OsError> remove_path(const std::string& path) noexcept {
  if (::unlink(path.c_str()) != 0) return Unexpected(OsError::last());
  return {};
}

void drop_cached_pages(const std::string& path) noexcept {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  (void)::close(fd);
}

Expected<void, OsError> sync_directory(const std::string& path) noexcept {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(OsError::last());
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  const OsError e = OsError::last();
  ::close(fd);
  if (r != 0) return Unexpected(e);
  observe(FileStep::sync_directory, -1, path);
  return {};
}

}  // namespace orlix::platform
