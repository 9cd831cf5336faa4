// Identity of extracted features, for the tests of the feature code.
#ifndef SCENEWATCH_TESTS_SIFT_COMPARE_H_
#define SCENEWATCH_TESTS_SIFT_COMPARE_H_

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "SIFT/sift.h"

// Field-by-field identity (the record has padding, so no memcmp); doubles
// compared with ==, never NEAR: the detector must be exactly reproducible,
// whatever the threads, the buffers kept from earlier calls or the path
// through the pipeline.
inline ::testing::AssertionResult SameFeatures(const std::vector<Feature>& a,
                                               const std::vector<Feature>& b) {
  if (a.size() != b.size()) {
    return ::testing::AssertionFailure() << "counts " << a.size() << " and " << b.size();
  }
  for (std::size_t n = 0; n < a.size(); ++n) {
    const Feature& p = a[n];
    const Feature& q = b[n];
    bool same = p.x == q.x && p.y == q.y && p.scale == q.scale && p.orientation == q.orientation &&
                p.descriptor_length == q.descriptor_length && p.point == q.point &&
                p.match == q.match && p.aux_data == q.aux_data;
    for (int k = 0; k < FEATURE_MAX_D; ++k) same = same && p.descriptor[k] == q.descriptor[k];
    if (!same) {
      return ::testing::AssertionFailure()
             << "feature " << n << " differs: (" << p.x << ", " << p.y << ", " << p.scale << ", "
             << p.orientation << ") against (" << q.x << ", " << q.y << ", " << q.scale << ", "
             << q.orientation << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

#endif  // SCENEWATCH_TESTS_SIFT_COMPARE_H_
