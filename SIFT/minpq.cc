#include "SIFT/minpq.h"

#include <utility>

#include "SIFT/utils.h"

namespace {

// Line numbers that the diagnostics of this module print; they are part of
// the message catalogue and do not follow this file's own numbering.
constexpr int kPushFailureLine = 85;
constexpr int kPopEmptyLine = 136;

inline int parent(int i) { return (i - 1) / 2; }
inline int left(int i) { return 2 * i + 1; }
inline int right(int i) { return 2 * i + 2; }

}  // namespace

MinQueue minpq_create() {
  MinQueue queue;
  queue.entries.assign(MINPQ_INIT_NALLOCD, QueueEntry{});
  queue.allocated = MINPQ_INIT_NALLOCD;
  queue.used = 0;
  return queue;
}

int minpq_push(MinQueue& queue, const void* item, int key) {
  if (queue.used == queue.allocated) {
    // A queue whose growth failed once has no slots left; doubling zero slots
    // gives zero again, so it keeps failing instead of writing out of bounds.
    queue.allocated = array_double(queue.entries, queue.allocated);
    if (queue.allocated == 0) {
      report_warning("Warning: unable to allocate memory, %s, line %d\n", kMinpqSourcePath,
                     kPushFailureLine);
      return 1;
    }
  }
  queue.entries[queue.used] = QueueEntry{item, MINPQ_PLACEHOLDER_KEY};
  heap_lower_key(queue.entries.data(), queue.used, key);
  ++queue.used;
  return 0;
}

const void* minpq_pop_min(MinQueue& queue) {
  if (queue.used < 1) {
    report_warning("Warning: PQ empty, %s line %d\n", kMinpqSourcePath, kPopEmptyLine);
    return nullptr;
  }
  const void* item = queue.entries[0].item;
  --queue.used;
  queue.entries[0] = queue.entries[queue.used];
  heap_sift_down(queue.entries.data(), 0, queue.used);
  return item;
}

void minpq_free(MinQueue& queue) {
  std::vector<QueueEntry>().swap(queue.entries);
  queue.allocated = 0;
  queue.used = 0;
}

void heap_lower_key(QueueEntry* entries, int index, int key) {
  if (key > entries[index].key) return;
  entries[index].key = key;
  int i = index;
  while (i > 0) {
    const int p = parent(i);
    // Stopping on equality keeps a later entry below an earlier one of the
    // same key, so equal keys leave in push order wherever the heap allows.
    if (entries[i].key >= entries[p].key) break;
    std::swap(entries[i], entries[p]);
    i = p;
  }
}

void heap_sift_down(QueueEntry* entries, int index, int n) {
  int i = index;
  for (;;) {
    int smallest = i;
    const int l = left(i);
    const int r = right(i);
    if (l < n && entries[l].key < entries[i].key) smallest = l;
    if (r < n && entries[r].key < entries[smallest].key) smallest = r;
    if (smallest == i) return;
    std::swap(entries[i], entries[smallest]);
    i = smallest;
  }
}
