// The bundled scene's photographs (samples/scene/shore01.jpg to
// shore10.jpg) by number, for the tests and benchmarks that run it (no test
// framework here, so that the benchmarks can include it).
#ifndef SCENEWATCH_TESTS_SAMPLE_SCENE_H_
#define SCENEWATCH_TESTS_SAMPLE_SCENE_H_

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace samplescene {

constexpr int kPhotographs = 10;

// The file name of photograph `number` (1 to kPhotographs): "shore07.jpg".
inline std::string photoName(int number) {
  char name[32];
  std::snprintf(name, sizeof name, "shore%02d.jpg", number);
  return name;
}

// The paths of photographs `first` to `last` in `folder`, in order. The
// folder is the caller's own spelling of it, since the path strings show
// in what the tools print.
inline std::vector<std::string> photoPaths(const std::filesystem::path& folder, int first = 1,
                                           int last = kPhotographs) {
  std::vector<std::string> paths;
  for (int i = first; i <= last; ++i) paths.push_back((folder / photoName(i)).string());
  return paths;
}

}  // namespace samplescene

#endif  // SCENEWATCH_TESTS_SAMPLE_SCENE_H_
