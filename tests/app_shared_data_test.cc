// Whole sessions on real image sets with known homographies (the Oxford
// affine-covariant-regions sets in ../shared/data): the prompt loads them
// (grey PNGs as colour), the cycle aligns each view to the first, and the
// homography printed for the cycle is judged by its transfer error against
// the ground truth.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SIFT/utils.h"
#include "app/prompt.h"
#include "app/session.h"
#include "app_test_util.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

class Reports : public CycleObserver {
 public:
  void OnCycle(const CycleReport& report, const CycleImages&) override {
    reports.push_back(report);
  }
  std::vector<CycleReport> reports;
};

bool readMatrix(const fs::path& path, cv::Matx33d& h) {
  std::ifstream file(path);
  for (int i = 0; i < 9; ++i) {
    if (!(file >> h.val[i])) return false;
  }
  h *= 1.0 / h(2, 2);
  return true;
}

// Largest distance, over a grid inside the image, between where H and the
// true homography send a point.
double maxTransferError(const cv::Matx33d& h, const cv::Matx33d& truth, cv::Size size) {
  double worst = 0;
  for (int gy = 1; gy < 8; ++gy) {
    for (int gx = 1; gx < 8; ++gx) {
      const cv::Vec3d p(size.width * gx / 8.0, size.height * gy / 8.0, 1);
      const cv::Vec3d a = h * p, b = truth * p;
      worst = std::max(worst, std::hypot(a[0] / a[2] - b[0] / b[2], a[1] / a[2] - b[1] / b[2]));
    }
  }
  return worst;
}

struct SetCase {
  const char* set;
  const char* views;  // second view processed against the first
  double max_error_px;
};

TEST(SharedDataSession, OxfordViewsAreAlignedToTheFirstWithinTolerance) {
  SKIP_WITHOUT_SHARED_DATA();
  const fs::path root = testsupport::sharedData("homography");
  // Grey zoom and rotation, light change, blur: the first pairs of each set.
  const SetCase cases[] = {
      {"oxford-boat", "img2", 2.0},
      {"oxford-leuven", "img2", 2.0},
      {"oxford-bikes", "img2", 2.0},
      {"oxford-graf", "img2", 3.0},
  };
  DiagnosticSink previous = set_diagnostic_sink([](const std::string&) {});
  for (const SetCase& c : cases) {
    const fs::path set = root / c.set;
    const fs::path dir = apptest::makeTestDir() / c.set;
    fs::create_directories(dir);
    fs::copy_file(set / "img1.png", dir / "img1.png");
    fs::copy_file(set / (std::string(c.views) + ".png"), dir / (std::string(c.views) + ".png"));
    cv::Matx33d truth;  // maps img1 to the other view
    ASSERT_TRUE(readMatrix(set / (std::string("H1to") + (c.views + 3) + "p"), truth)) << c.set;

    apptest::ScriptedDisplay display({32, 27});
    apptest::ScriptedConsole console({"img1", c.views});
    PromptImageSource source(console, dir.string());
    SessionOptions options;
    options.work_dir = dir.string();
    options.ransac_seed = 3u;
    options.wait_after_result = false;
    Session session(display, console, source, options);
    Reports reports;
    session.SetObserver(&reports);
    EXPECT_EQ(session.RunKeyLoop(), 0) << c.set;
    ASSERT_EQ(reports.reports.size(), 2u) << c.set;
    const CycleReport& r = reports.reports[1];
    ASSERT_TRUE(r.homography) << c.set << ": not aligned\n" << console.transcript;
    // The cycle's H maps the new view to the first: the inverse of the truth.
    const double error =
        maxTransferError(*r.homography, truth.inv(), session.state().newImg.size());
    EXPECT_LT(error, c.max_error_px) << c.set << ", " << *r.matched << " matches";
    std::printf("%s: %d and %d features, %d matches, max transfer error %.3f px\n", c.set,
                r.features_new, r.features_ref, *r.matched, error);
    EXPECT_EQ(session.state().newImg.type(), CV_8UC3) << c.set;
  }
  set_diagnostic_sink(previous);
}

}  // namespace
