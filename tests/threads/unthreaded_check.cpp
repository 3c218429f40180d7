// Linked into every test program that tests/CMakeLists.txt takes as starting
// no thread, so that the thread-sanitizer build may leave it out: counts the
// threads the process starts (pthread_create, taken over here in front of the
// C library's) and fails the run when there was one, since that program's
// threads would then never meet the thread sanitizer. The Firebird client
// library's own threads (it starts some at its first statement) do not count:
// the sanitizer leaves reports through that library out in any case. Any thread.
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace {

std::atomic<int> g_threads_started{0};

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

class NoThreadStarted : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_EQ(g_threads_started.load(), 0)
        << "this program starts threads, but tests/CMakeLists.txt takes it as starting none, so the "
           "thread-sanitizer build leaves it out: name what starts them in the rule there";
  }
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new NoThreadStarted);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  static const PthreadCreate real = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  Dl_info caller{};
  const bool by_client = dladdr(__builtin_return_address(0), &caller) != 0 && caller.dli_fname != nullptr &&
                         std::strstr(caller.dli_fname, "fbclient") != nullptr;
  if (!by_client) g_threads_started.fetch_add(1);
  return real(thread, attr, start, arg);
}
