// Process-wide choices a test makes for its own duration: the loops and
// encoders that can be forced (the vector loop against the portable one,
// one base64 encoder or another) are set for every model of the process, so
// a test that forces one must put the previous choice back however it ends.
#ifndef SCENEWATCH_TESTS_SCOPED_CHOICE_H_
#define SCENEWATCH_TESTS_SCOPED_CHOICE_H_

// Makes `choice` with Select (which returns the previous choice) for its
// life, and makes the previous one again when it ends.
template <typename Choice, Choice (*Select)(Choice)>
class ScopedChoice {
 public:
  explicit ScopedChoice(Choice choice) : previous_(Select(choice)) {}
  ~ScopedChoice() { Select(previous_); }
  ScopedChoice(const ScopedChoice&) = delete;
  ScopedChoice& operator=(const ScopedChoice&) = delete;

 private:
  Choice previous_;
};

#endif  // SCENEWATCH_TESTS_SCOPED_CHOICE_H_
