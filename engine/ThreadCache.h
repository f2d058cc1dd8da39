#pragma once
// One object per thread, made on the thread's first use and deleted when the thread ends:
// what the engines' threads keep from entry to entry (buffers, decompressor states).
//
// Not a thread_local object with a destructor: registering that destructor takes memory,
// and when there is none the C library ends the whole process. Here it is std::bad_alloc,
// which the engines report as their out-of-memory result.

#include <pthread.h>

#include <memory>
#include <new>

namespace dv::engine {

template <class T>
class TThreadCache {
public:
  TThreadCache() noexcept { FReady = pthread_key_create(&FKey, &Delete) == 0; }
  // The key is never deleted: a thread that is still running may hold an object under it.
  TThreadCache(const TThreadCache&) = delete;
  TThreadCache& operator=(const TThreadCache&) = delete;

  // This thread's object; raises std::bad_alloc when it cannot be made or kept.
  T& Get() {
    if (!FReady) throw std::bad_alloc();
    if (void* object = pthread_getspecific(FKey)) return *static_cast<T*>(object);
    auto made = std::make_unique<T>();
    if (pthread_setspecific(FKey, made.get()) != 0) throw std::bad_alloc();
    return *made.release();
  }

private:
  static void Delete(void* object) noexcept { delete static_cast<T*>(object); }

  pthread_key_t FKey{};
  bool FReady = false;
};

} // namespace dv::engine
