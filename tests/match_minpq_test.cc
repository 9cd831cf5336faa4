// Minimum priority queue: order of equal keys, growth and the empty cases.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SIFT/minpq.h"
#include "SIFT/utils.h"
#include "test_support.h"

namespace {

// Heap order of slots 1..used-1 against their parents.
::testing::AssertionResult HeapOrdered(const MinQueue& queue) {
  for (int i = 1; i < queue.used; ++i) {
    const int p = (i - 1) / 2;
    if (queue.entries[p].key > queue.entries[i].key) {
      return ::testing::AssertionFailure() << "slot " << i << " key " << queue.entries[i].key
                                           << " below parent key " << queue.entries[p].key;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(MinQueue, CreateGivesEmptyQueueOf512ZeroSlots) {
  const MinQueue queue = minpq_create();
  EXPECT_EQ(queue.allocated, 512);
  EXPECT_EQ(queue.used, 0);
  ASSERT_EQ(queue.entries.size(), 512u);
  for (const QueueEntry& entry : queue.entries) {
    EXPECT_EQ(entry.item, nullptr);
    EXPECT_EQ(entry.key, 0);
  }
}

TEST(MinQueue, EqualKeysLeaveInTheOrderTheHeapRulesGive) {
  // A, B, C, D with keys 5, 3, 8, 3: D stops below B (equal key), and B, D
  // leave before A and C.
  const char items[4] = {'A', 'B', 'C', 'D'};
  MinQueue queue = minpq_create();
  const int keys[4] = {5, 3, 8, 3};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(minpq_push(queue, &items[i], keys[i]), 0);
  std::string order;
  while (queue.used > 0) order += *static_cast<const char*>(minpq_pop_min(queue));
  EXPECT_EQ(order, "BDAC");
}

TEST(MinQueue, SiftDownKeepsParentOnTieAndPrefersLeftChild) {
  const int a = 0, b = 1, c = 2;
  {
    // Parent equal to its smaller child stays.
    QueueEntry entries[3] = {{&a, 3}, {&b, 3}, {&c, 4}};
    heap_sift_down(entries, 0, 3);
    EXPECT_EQ(entries[0].item, &a);
  }
  {
    // Both children equal and smaller: the left one rises.
    QueueEntry entries[3] = {{&a, 9}, {&b, 2}, {&c, 2}};
    heap_sift_down(entries, 0, 3);
    EXPECT_EQ(entries[0].item, &b);
    EXPECT_EQ(entries[1].item, &a);
    EXPECT_EQ(entries[2].item, &c);
  }
  {
    // A key larger than the slot's own is not a lowering: nothing moves.
    QueueEntry entries[2] = {{&a, 1}, {&b, 5}};
    heap_lower_key(entries, 1, 7);
    EXPECT_EQ(entries[1].key, 5);
    EXPECT_EQ(entries[1].item, &b);
  }
}

TEST(MinQueue, RandomPushesAndPopsKeepHeapOrderAndLoseNothing) {
  // Many equal keys and interleaved pops, past the first growth.
  std::mt19937 generator(12345);
  std::uniform_int_distribution<int> key_of(-20, 20);
  std::vector<int> items(3000);
  MinQueue queue = minpq_create();
  std::vector<std::pair<int, const void*>> reference;  // (key, item) still queued
  std::vector<int> popped_keys;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const int key = key_of(generator);
    ASSERT_EQ(minpq_push(queue, &items[i], key), 0);
    reference.emplace_back(key, &items[i]);
    ASSERT_TRUE(HeapOrdered(queue));
    if (i % 3 == 2) {
      const void* item = minpq_pop_min(queue);
      const auto it = std::find_if(reference.begin(), reference.end(),
                                   [item](const auto& entry) { return entry.second == item; });
      ASSERT_NE(it, reference.end());
      const int smallest =
          std::min_element(reference.begin(), reference.end())->first;
      EXPECT_EQ(it->first, smallest);
      reference.erase(it);
      ASSERT_TRUE(HeapOrdered(queue));
    }
  }
  EXPECT_EQ(queue.used, static_cast<int>(reference.size()));
  EXPECT_EQ(queue.allocated, 2048);
  int last = -1000;
  while (queue.used > 0) {
    const void* item = minpq_pop_min(queue);
    const auto it = std::find_if(reference.begin(), reference.end(),
                                 [item](const auto& entry) { return entry.second == item; });
    ASSERT_NE(it, reference.end());
    EXPECT_GE(it->first, last);
    last = it->first;
    reference.erase(it);
  }
  EXPECT_TRUE(reference.empty());
}

TEST(MinQueue, The513thPushDoublesAndKeepsTheFirst512Slots) {
  std::vector<int> items(513);
  MinQueue queue = minpq_create();
  for (int i = 0; i < 512; ++i) ASSERT_EQ(minpq_push(queue, &items[i], i), 0);
  EXPECT_EQ(queue.allocated, 512);
  const std::vector<QueueEntry> before(queue.entries.begin(), queue.entries.begin() + 512);
  // A key above every other, so the new slot stays where it is appended.
  ASSERT_EQ(minpq_push(queue, &items[512], 1000), 0);
  EXPECT_EQ(queue.allocated, 1024);
  EXPECT_EQ(queue.entries.size(), 1024u);
  EXPECT_EQ(queue.used, 513);
  for (int i = 0; i < 512; ++i) {
    EXPECT_EQ(queue.entries[i].item, before[i].item) << i;
    EXPECT_EQ(queue.entries[i].key, before[i].key) << i;
  }
  EXPECT_EQ(queue.entries[512].item, &items[512]);
  for (int i = 0; i < 513; ++i) EXPECT_EQ(minpq_pop_min(queue), &items[i]);
}

TEST(MinQueue, PopOnEmptyQueueWarnsAndReturnsNull) {
  CapturedDiagnostics diagnostics;
  MinQueue queue = minpq_create();
  EXPECT_EQ(minpq_pop_min(queue), nullptr);
  EXPECT_EQ(queue.used, 0);
  ASSERT_EQ(diagnostics.lines().size(), 1u);
  EXPECT_EQ(diagnostics.lines()[0], "Warning: PQ empty, SIFT/minpq.cc line 136\n");
}

TEST(MinQueue, FreedQueueHasNoSlotsAndEveryPushFails) {
  // A queue without slots is what a failed growth leaves behind: a push
  // must report the failure instead of writing into a missing slot.
  CapturedDiagnostics diagnostics;
  int item = 0;
  MinQueue queue = minpq_create();
  ASSERT_EQ(minpq_push(queue, &item, 1), 0);
  minpq_free(queue);
  EXPECT_TRUE(queue.entries.empty());
  EXPECT_EQ(queue.allocated, 0);
  EXPECT_EQ(queue.used, 0);
  EXPECT_EQ(minpq_push(queue, &item, 1), 1);
  EXPECT_EQ(minpq_push(queue, &item, 2), 1);
  EXPECT_EQ(queue.used, 0);
  ASSERT_EQ(diagnostics.lines().size(), 2u);
  EXPECT_EQ(diagnostics.lines()[0], "Warning: unable to allocate memory, SIFT/minpq.cc, line 85\n");
  EXPECT_EQ(diagnostics.lines()[1], diagnostics.lines()[0]);
}

}  // namespace
