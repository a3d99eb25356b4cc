#include "platform/thread.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace orlix::platform {
namespace {

thread_local std::string t_thread_name;
thread_local bool t_thread_named = false;

std::size_t system_page_size() noexcept {
  long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<std::size_t>(p) : 4096;
}

std::size_t effective_stack_size(std::size_t requested) noexcept {
  std::size_t size = requested == 0 ? min_stack_size() : requested;
  const std::size_t floor = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  if (size < floor) size = floor;
  const std::size_t page = system_page_size();
  if (size % page != 0) {
    std::size_t rounded = size + (page - size % page);
    size = rounded < size ? size - size % page : rounded;  // never wrap on absurd requests
  }
  return size;
}

void name_os_thread(std::string_view name) noexcept {
  char os_name[kOsThreadNameMax + 1] = {};
  std::size_t n = name.size() < kOsThreadNameMax ? name.size() : kOsThreadNameMax;
  for (std::size_t i = 0; i < n; ++i) os_name[i] = name[i];
  pthread_setname_np(pthread_self(), os_name);  // a failure only loses the name
}

struct StartBlock {
  std::string name;
  std::function<void()> body;
};

void* thread_start(void* arg) {
  std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(arg));
  set_current_thread_name(start->name);
  std::function<void()> body = std::move(start->body);
  start.reset();
  body();
  return nullptr;
}

Expected<pthread_t, OsError> create(std::string name, std::size_t stack_size, std::function<void()> body,
                                    bool detached) {
  share_c_allocator_arena();
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return Unexpected(OsError{rc});
  int rc = pthread_attr_setstacksize(&attr, effective_stack_size(stack_size));
  if (rc == 0 && detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread{};
  if (rc == 0) {
    auto* start = new StartBlock{std::move(name), std::move(body)};
    rc = pthread_create(&thread, &attr, &thread_start, start);
    if (rc != 0) delete start;
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return Unexpected(OsError{rc});
  return thread;
}

}  // namespace

std::size_t parse_min_stack(const char* text) noexcept {
  if (text == nullptr) return kDefaultMinStack;
  const char* p = text;
  if (*p == '+') ++p;
  if (*p == '\0') return kDefaultMinStack;
  std::uint64_t value = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return kDefaultMinStack;
    std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
    if (value > (UINT64_MAX - digit) / 10) return kDefaultMinStack;
    value = value * 10 + digit;
  }
  return static_cast<std::size_t>(value);
}

std::size_t min_stack_size() {
  static const std::size_t size = parse_min_stack(std::getenv("PALVAR_MIN_STACK"));
  return size;
}

JoinHandle::JoinHandle(JoinHandle&& other) noexcept : native_(other.native_), joinable_(other.joinable_) {
  other.joinable_ = false;
}

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    if (joinable_) detach();
    native_ = other.native_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

JoinHandle::~JoinHandle() {
  if (joinable_) detach();
}

void JoinHandle::join() noexcept {
  if (!joinable_) return;
  pthread_join(static_cast<pthread_t>(native_), nullptr);
  joinable_ = false;
}

void JoinHandle::detach() noexcept {
  if (!joinable_) return;
  pthread_detach(static_cast<pthread_t>(native_));
  joinable_ = false;
}

Expected<JoinHandle, OsError> spawn_thread(std::string name, std::size_t stack_size, std::function<void()> body) {
  auto created = create(std::move(name), stack_size, std::move(body), false);
  if (!created) return Unexpected(created.error());
  JoinHandle handle;
  handle.native_ = static_cast<unsigned long>(*created);
  handle.joinable_ = true;
  return handle;
}

Expected<void, OsError> spawn_detached_thread(std::string name, std::size_t stack_size,
                                              std::function<void()> body) {
  auto created = create(std::move(name), stack_size, std::move(body), true);
  if (!created) return Unexpected(created.error());
  return {};
}

void share_c_allocator_arena() noexcept {
  static const bool done = [] {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    const bool chosen = std::getenv("MALLOC_ARENA_MAX") != nullptr ||
                        (tunables != nullptr && std::strstr(tunables, "malloc.arena_max") != nullptr);
    if (!chosen) mallopt(M_ARENA_MAX, 1);  // a refusal leaves the C library's default
    return true;
  }();
  (void)done;
}

void set_current_thread_name(std::string_view name) {
  t_thread_name.assign(name.data(), name.size());
  t_thread_named = true;
  name_os_thread(name);
}

std::string current_thread_name() {
  if (t_thread_named) return t_thread_name;
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return std::string(buf);
}

std::uint64_t current_thread_id() noexcept {
  thread_local std::uint64_t id = static_cast<std::uint64_t>(syscall(SYS_gettid));
  return id;
}

void yield_now() noexcept { sched_yield(); }

void sleep_for_ns(std::uint64_t ns) noexcept {
  timespec req{static_cast<time_t>(ns / 1'000'000'000u), static_cast<long>(ns % 1'000'000'000u)};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

Expected<ThreadExitKey, OsError> ThreadExitKey::create(Destructor destructor) noexcept {
  pthread_key_t key;
  if (int rc = pthread_key_create(&key, destructor); rc != 0) return Unexpected(OsError{rc});
  return ThreadExitKey(key);
}

void ThreadExitKey::set(void* value) const noexcept { pthread_setspecific(key_, value); }

void* ThreadExitKey::get() const noexcept { return pthread_getspecific(key_); }

}  // namespace orlix::platform
