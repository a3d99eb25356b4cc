// Files: opening for reading never waits, whatever the path names.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/file.hpp"

namespace orlix::platform {
namespace {

// A fresh directory under the temporary folder, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::getenv("TMPDIR") != nullptr ? std::string(std::getenv("TMPDIR")) : "/tmp") +
                       "/orlix-file-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    if (!path_.empty()) {
      (void)::unlink((path_ + "/pipe").c_str());
      (void)::rmdir(path_.c_str());
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(File, OpeningANamedPipeWithoutAWriterReturnsAtOnce) {
  // A pipe swapped in for a checked path must not hold the reader until some writer comes: the open returns, and
  // stat() on what it opened tells the caller it is no regular file. The open runs on its own thread, so that a
  // regression fails here after a bounded wait instead of hanging the run; the wait is then ended by opening the
  // pipe's other end.
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string pipe = dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Expected<File, OsError>> opened;
  std::thread opener([&] {
    auto file = File::open_read(pipe);
    std::lock_guard<std::mutex> lock(mutex);
    opened.emplace(std::move(file));
    changed.notify_all();
  });
  bool returned;
  {
    std::unique_lock<std::mutex> lock(mutex);
    returned = changed.wait_for(lock, std::chrono::seconds(5), [&] { return opened.has_value(); });
  }
  if (!returned) {
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // lets the waiting open go
    opener.join();
    if (writer >= 0) ::close(writer);
    FAIL() << "File::open_read on a named pipe without a writer waited for one";
  }
  opener.join();
  ASSERT_TRUE(opened->has_value()) << opened->error().code;
  File& file = **opened;
  EXPECT_TRUE(file.is_open());
  auto st = file.stat();
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->regular);
  EXPECT_FALSE(st->directory);
  // No writer has ever opened the pipe: reading finds its end at once.
  char byte = 0;
  auto n = file.read(&byte, 1);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(file.close().has_value());
}

}  // namespace
}  // namespace orlix::platform
