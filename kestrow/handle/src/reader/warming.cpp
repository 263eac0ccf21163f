/*
 * Runs the warmers over each new searcher and later tells them which generations are still alive.
 * Warm-ups and the background tick share one Record, whose mutex guards the warmer list, the
 * recorded generation ids and the start of the thread. Between ticks the thread holds the Record
 * only weakly, and a separate stop signal lets the destructor cut its wait short. Both warm and
 * garbage_collect are called with the mutex held, so a warmer must not wait there for a reload of
 * the same reader.
 */
#include "kestrow/handle/reader/warming.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <variant>

#include "kestrow/files/executor.h"
#include "kestrow_common/logging.h"

namespace kestrow::handle::reader {

namespace {

constexpr const char* kWarmingLog = "kestrow::reader::warming";
constexpr auto kGcInterval = std::chrono::seconds(1);

// Wakes the GC thread early when its state goes away.
struct GcStop {
  // The thread shares this separately from Record, so it can still use it after Record is
  // destroyed.
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
};

}  // namespace

struct WarmingState::Record {
  Record(size_t num_threads, std::vector<std::weak_ptr<Warmer>> warmers_in,
         Inventory<SearcherGeneration> inventory_in)
      : num_warming_threads(num_threads),
        warmers(std::move(warmers_in)),
        inventory(std::move(inventory_in)) {}

  // Ends the GC thread; it may be the thread releasing the record (its tick held the last strong
  // reference), which cannot join itself and is left to end on its own.
  ~Record() {
    if (!gc_thread.joinable()) return;
    {
      // Setting the flag under the mutex keeps the thread from missing the wake-up between
      // checking it and going to sleep.
      std::lock_guard lock(gc_stop->mutex);
      gc_stop->stop = true;
    }
    gc_stop->cv.notify_all();
    if (gc_thread.get_id() == std::this_thread::get_id()) {
      gc_thread.detach();
    } else {
      gc_thread.join();
    }
  }

  // Keeps the warmers still alive, as strong references, and the list to exactly those.
  std::vector<std::shared_ptr<Warmer>> pruned_warmers() {
    // The caller must hold the mutex; the strong references keep each warmer alive through the
    // calls that follow.
    std::vector<std::shared_ptr<Warmer>> live;
    live.reserve(warmers.size());
    for (const auto& weak : warmers) {
      if (auto strong = weak.lock()) live.push_back(std::move(strong));
    }
    warmers.assign(live.begin(), live.end());
    return live;
  }

  // One GC tick, under the mutex: when a warmed generation is no longer alive, the warmers drop the
  // state of every dead generation.
  void gc_step() {
    std::lock_guard lock(mutex);
    // An exception leaving the thread function would terminate the process. If a warmer throws,
    // the recorded ids stay, so the next tick tries again.
    try {
      // Holding the tracked objects keeps the raw pointers below valid until the warmers return.
      const std::vector<TrackedObject<SearcherGeneration>> live = inventory.list();
      std::unordered_set<uint64_t> live_ids;
      std::vector<const SearcherGeneration*> generations;
      generations.reserve(live.size());
      for (const auto& generation : live) {
        live_ids.insert(generation->generation_id);
        generations.push_back(&generation.value());
      }
      // Warmed {0, 1} with live {1, 2} lacks 0, so the warmers are called and the set becomes {1,
      // 2}; generation 0 then triggers no further call.
      const bool all_live = std::all_of(warmed_generation_ids.begin(), warmed_generation_ids.end(),
                                        [&](uint64_t id) { return live_ids.count(id) != 0; });
      if (all_live) return;
      for (const auto& warmer : pruned_warmers()) warmer->garbage_collect(generations);
      warmed_generation_ids = std::move(live_ids);
    } catch (...) {
      KESTROW_LOG_ERROR(kWarmingLog, "Panic in Warmer GC {}", "Any { .. }");
    }
  }

  Result<void> start_gc_thread_maybe(const std::shared_ptr<Record>& self) {
    if (gc_thread.joinable()) return {};
    try {
      // A strong reference here would keep the Record, and so the thread, alive for ever.
      gc_thread = std::thread([weak = std::weak_ptr<Record>(self), stop = gc_stop] {
        set_current_thread_name("kestrow-warm-gc");
        std::unique_lock lock(stop->mutex);
        while (!stop->cv.wait_for(lock, kGcInterval, [&] { return stop->stop; })) {
          // A tick can release the last Record reference, and ~Record then locks this mutex on the
          // same thread, so it must be free.
          lock.unlock();
          if (std::shared_ptr<Record> record = weak.lock()) {
            record->gc_step();
          } else {
            return;
          }
          lock.lock();
        }
      });
    } catch (const std::system_error&) {
      return std::unexpected(KestrowError::system_error("Failed to spawn warmer GC thread"));
    }
    return {};
  }

  std::mutex mutex;
  size_t num_warming_threads;
  std::vector<std::weak_ptr<Warmer>> warmers;
  std::unordered_set<uint64_t> warmed_generation_ids;
  Inventory<SearcherGeneration> inventory;
  std::shared_ptr<GcStop> gc_stop = std::make_shared<GcStop>();
  std::thread gc_thread;
};

WarmingState::WarmingState(size_t num_warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
                           Inventory<SearcherGeneration> inventory)
    : record_(std::make_shared<Record>(num_warming_threads, std::move(warmers),
                                       std::move(inventory))) {}

WarmingState::~WarmingState() = default;

Result<void> WarmingState::warm_new_searcher_generation(const search::core::Searcher& searcher) {
  Record& record = *record_;
  std::lock_guard lock(record.mutex);
  std::vector<std::shared_ptr<Warmer>> warmers = record.pruned_warmers();
  if (warmers.empty()) return {};
  if (auto started = record.start_gc_thread_maybe(record_); !started) return started;
  // Recorded before warming, so state left by a partly failed warm-up is still collected once the
  // generation dies.
  record.warmed_generation_ids.insert(searcher.generation().generation_id);

  // With 4 threads and 1 warmer this gives 1; a value below 2 needs no pool, and the single-thread
  // executor is used.
  const size_t num_threads = std::min(record.num_warming_threads, warmers.size());
  std::optional<Executor> pool;
  if (num_threads >= 2) {
    auto built = Executor::multi_thread(num_threads, "kestrow-warm-");
    if (!built) return std::unexpected(std::move(built.error()));
    pool = std::move(*built);
  }
  const Executor executor = pool ? std::move(*pool) : Executor::single_thread();
  auto warmed = executor.map(
      [&](std::shared_ptr<Warmer> warmer) -> Result<std::monostate> {
        if (auto r = warmer->warm(searcher); !r) return std::unexpected(std::move(r.error()));
        return std::monostate{};
      },
      std::move(warmers));
  if (!warmed) return std::unexpected(std::move(warmed.error()));
  return {};
}

}  // namespace kestrow::handle::reader
