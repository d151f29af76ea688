#include "inference/core/parallel.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <new>
#include <vector>

namespace morla {
namespace {

// One call's bands. It lives on the calling thread's stack: a worker takes a band only while the
// batch is queued, and the caller returns only after every taken band has reported its end.
struct Batch {
  size_t bands = 0;
  void (*run)(void*, size_t) = nullptr;
  void* context = nullptr;
  size_t next = 0;  // the next band to take; guarded by the pool's lock
  std::mutex done_lock;
  std::condition_variable all_done;
  size_t done = 0;

  void finish_one() {
    // Notified under the lock: the caller cannot see the last band end and release the batch
    // before this thread has let go of it.
    const std::lock_guard<std::mutex> hold(done_lock);
    if (++done == bands) all_done.notify_one();
  }
};

// Worker threads started once, at the first call that splits its work, and kept for the life of
// the process: starting threads for every call cost more than the work of many small passes.
class BandPool {
 public:
  static BandPool& instance() {
    // Never destroyed: a call may still run while the process exits.
    static BandPool* pool = new BandPool(worker_count() - 1);
    return *pool;
  }

  void run(Batch& batch) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      queue_.push_back(&batch);
    }
    ready_.notify_all();
    for (;;) {
      size_t band;
      {
        const std::lock_guard<std::mutex> hold(lock_);
        if (batch.next == batch.bands) break;
        band = take(batch);
      }
      batch.run(batch.context, band);
      batch.finish_one();
    }
    std::unique_lock<std::mutex> wait(batch.done_lock);
    batch.all_done.wait(wait, [&] { return batch.done == batch.bands; });
  }

 private:
  explicit BandPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      try {
        std::thread(&BandPool::work, this).detach();
      } catch (...) {
        // No thread (std::system_error) or no memory for one: the callers take the bands.
        break;
      }
    }
  }

  // The next band of a queued batch; a batch leaves the queue with its last band. Under lock_.
  size_t take(Batch& batch) {
    const size_t band = batch.next++;
    if (batch.next == batch.bands) queue_.erase(std::find(queue_.begin(), queue_.end(), &batch));
    return band;
  }

  void work() {
    for (;;) {
      Batch* batch;
      size_t band;
      {
        std::unique_lock<std::mutex> hold(lock_);
        ready_.wait(hold, [&] { return !queue_.empty(); });
        batch = queue_.front();
        band = take(*batch);
      }
      batch->run(batch->context, band);
      batch->finish_one();
    }
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Batch*> queue_;
};

}  // namespace

void run_bands(size_t bands, void (*run)(void*, size_t), void* context) {
  if (bands == 0) return;
  Batch batch;
  batch.bands = bands;
  batch.run = run;
  batch.context = context;
  BandPool::instance().run(batch);
}

}  // namespace morla
