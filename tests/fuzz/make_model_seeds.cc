// Writes the seed corpus of the model-file fuzz target: real model files, made
// by training small models on crops of a real photograph and saving them with
// writeModel (plain text, base64 matrices, YAML and JSON storages) and with
// ModelStore::save. Small frames keep each seed a few kilobytes, so the fuzzer
// mutates whole documents quickly.
//
// Usage: make_model_seeds PHOTO OUTDIR
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "BgSub/bgfg_gaussmix2.h"
#include "BgSub/model_store.h"

namespace {

struct SeedModel {
  const char* name;
  cv::Size size;
  bool grey;
  int nmixtures;
  int numUpdates;
};

// Trains a model on `numUpdates` crops of the photograph that drift by a few
// pixels, as photographs of one scene do, so pixels hold several modes.
void train(const cv::Mat& photo, const SeedModel& seed, BackgroundSubtractorMOG2& model) {
  model.nmixtures = seed.nmixtures;
  cv::Mat mask;
  for (int i = 0; i < seed.numUpdates; ++i) {
    cv::Mat crop = photo(cv::Rect(40 + 3 * i, 60 + 2 * i, seed.size.width, seed.size.height));
    cv::Mat frame;
    if (seed.grey) {
      cv::cvtColor(crop, frame, cv::COLOR_BGR2GRAY);
    } else {
      frame = crop.clone();
    }
    model.update(frame, mask, i == 0 ? 1.0 : -1.0);
  }
}

bool writeStorage(const BackgroundSubtractorMOG2& model, const std::string& path, int flags) {
  cv::FileStorage storage(path, cv::FileStorage::WRITE | flags);
  if (!storage.isOpened()) return false;
  writeModel(model, storage);
  storage.release();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_model_seeds PHOTO OUTDIR\n");
    return 2;
  }
  const cv::Mat photo = cv::imread(argv[1], cv::IMREAD_COLOR);
  if (photo.empty()) {
    std::fprintf(stderr, "make_model_seeds: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string out = argv[2];
  const SeedModel seeds[] = {
      {"colour-4x3-m7", {4, 3}, false, 7, 4},
      {"colour-2x2-m1", {2, 2}, false, 1, 2},
      {"grey-5x2-m3", {5, 2}, true, 3, 3},
      {"colour-3x1-m2-sized", {3, 1}, false, 2, 0},
  };
  int written = 0;
  for (const SeedModel& seed : seeds) {
    BackgroundSubtractorMOG2 model;
    if (seed.numUpdates == 0) {
      model.nmixtures = seed.nmixtures;
      model.initialize(seed.size, seed.grey ? CV_8UC1 : CV_8UC3);
    } else {
      train(photo, seed, model);
    }
    const std::string base = out + "/" + seed.name;
    written += writeStorage(model, base + ".xml", 0);
    written += writeStorage(model, base + "-base64.xml", cv::FileStorage::WRITE_BASE64);
    if (seed.nmixtures == 7) {
      written += writeStorage(model, base + ".yml", 0);
      written += writeStorage(model, base + ".json", 0);
      // Non-default parameters, so that every scalar key carries a value of
      // its own kind.
      BackgroundSubtractorMOG2 tuned;
      train(photo, seed, tuned);
      tuned.bShadowDetection = false;
      tuned.nShadowDetection = 127;
      tuned.fTau = 0.25f;
      tuned.history = 40;
      written += writeStorage(tuned, base + "-tuned.xml", 0);
      ModelStore store(base + "-store.xml");
      const ModelIoStatus saved = store.save(model);
      if (!saved) {
        std::fprintf(stderr, "make_model_seeds: %s\n", saved.message.c_str());
        return 1;
      }
      ++written;
    }
  }
  std::printf("make_model_seeds: %d seed files in %s\n", written, out.c_str());
  return 0;
}
