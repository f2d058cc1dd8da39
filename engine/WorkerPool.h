#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace dv::engine {

// A few threads for the engines' data work (decompressing and checking, compressing)
// while the calling thread walks the entries. Tasks call no engine callback: messages,
// prompts and listings stay on the calling thread, in archive order.
class TWorkerPool {
public:
  // Without a thread (none could be started, e.g. when address space is short) tasks
  // run on the caller's thread as they are submitted.
  explicit TWorkerPool(unsigned count) {
    try {
      for (unsigned i = 0; i < count; ++i) FThreads.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
    }
  }
  // Tasks not yet started are dropped; running ones are waited for.
  ~TWorkerPool() {
    {
      std::lock_guard lock(FLock);
      FStop = true;
      FTasks.clear(); // what has not started never will
    }
    FWake.notify_all();
    for (auto& thread : FThreads) thread.join();
  }
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;
  void Submit(std::function<void()> task) {
    if (FThreads.empty()) {
      task();
      return;
    }
    {
      std::lock_guard lock(FLock);
      FTasks.push_back(std::move(task));
    }
    FWake.notify_one();
  }

private:
  void Work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(FLock);
        FWake.wait(lock, [this] { return FStop || !FTasks.empty(); });
        if (FStop) return;
        task = std::move(FTasks.front());
        FTasks.pop_front();
      }
      task();
    }
  }
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FTasks;
  bool FStop = false;
  std::vector<std::thread> FThreads;
};

// How many workers: one per core.
unsigned WorkerCount();

} // namespace dv::engine
