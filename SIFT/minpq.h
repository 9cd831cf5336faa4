// Minimum priority queue of (item, integer key) pairs.
//
// A growable binary min-heap: slot 0 is the root, the children of slot i are
// slots 2i + 1 and 2i + 2. The best-bin-first search keeps the kd-tree
// branches it has not explored yet in one, keyed by how far the query lies
// from each branch's split value. The queue owns its slots, never the items.
//
// Order among equal keys is part of the contract, because the search's ties
// depend on it: a pushed entry stops below a parent of equal key, and the
// sift-down keeps a parent in place against an equal child and prefers the
// left child over an equal right one.
#ifndef SCENEWATCH_SIFT_MINPQ_H_
#define SCENEWATCH_SIFT_MINPQ_H_

#include <vector>

// Slots a new queue starts with; the array doubles when it is full.
constexpr int MINPQ_INIT_NALLOCD = 512;

// Key of a freshly appended slot before it is lowered to the pushed key.
constexpr int MINPQ_PLACEHOLDER_KEY = 2147483647;

struct QueueEntry {
  const void* item = nullptr;  // not owned
  int key = 0;                 // smaller keys leave first
};

struct MinQueue {
  std::vector<QueueEntry> entries;  // the heap; entries.size() == allocated
  int allocated = 0;                // slots allocated
  int used = 0;                     // slots in use, 0 <= used <= allocated
};

// A queue with MINPQ_INIT_NALLOCD zero-filled slots and none in use.
MinQueue minpq_create();

// Inserts `item` with `key`. Returns 0, or 1 when a full queue could not grow:
// the growth helper's warning and this module's are printed, and the queue is
// left with no slots (allocated 0), so every later push fails too.
int minpq_push(MinQueue& queue, const void* item, int key);

// Removes and returns the item of smallest key; null (and a warning) when the
// queue is empty.
const void* minpq_pop_min(MinQueue& queue);

// Releases the slot array; the queue is left empty with no slots. The
// destructor releases the same way, so calling this is only needed to give
// the memory back early.
void minpq_free(MinQueue& queue);

// Heap helpers over entries[0..n).
// Lowers the key of slot `index` to `key` (nothing happens if `key` is
// larger) and moves the slot up while its parent's key is strictly larger.
void heap_lower_key(QueueEntry* entries, int index, int key);
// Moves slot `index` down while a child's key is strictly smaller.
void heap_sift_down(QueueEntry* entries, int index, int n);

#endif  // SCENEWATCH_SIFT_MINPQ_H_
