// The folders a run writes into: the names of the files in them, how a path
// to one is made, and the checks made before the first photograph so that a
// folder that cannot take the run's files costs no cycle.
#ifndef SCENEWATCH_APP_WORK_FOLDER_H_
#define SCENEWATCH_APP_WORK_FOLDER_H_

#include <optional>
#include <string>

// The saved background model, in the working folder.
constexpr const char* kModelFileName = "ref.xml";

// `name` inside `dir`. A folder "" or "." gives `name` itself, so messages
// about files in the current folder name them as the user typed them
// ("ref.xml", not "./ref.xml").
std::string joinPath(const std::string& dir, const std::string& name);

// Whether a new file can be created in `dir`, found by creating one and
// removing it again, so that what stops a save (permissions, a read-only
// mount; for root only the latter) is seen as the save itself would see it.
// The probe is named as the model store names its temporaries
// ("<model file>.tmp-<pid>-0"), so should the process die between creating
// and removing it, the next save in the folder clears it away. Returns the
// reason (the system's message) when a file cannot be created.
std::optional<std::string> checkFolderWritable(const std::string& dir,
                                               const std::string& model_file_name);

// The name of a folder that --keep-results makes for one photograph:
// a run position of at least two digits, a dash, and a name. True for
// "01-shore01", "123-x"; false for "notes", "1-x" (a single digit is never
// made) and "01-" alike.
bool looksLikeKeptResultsFolder(const std::string& name);

// The first entry of `dir` that is a kept-results folder of an earlier run
// (see looksLikeKeptResultsFolder), or nothing when there is none or `dir`
// does not exist yet. A second run into such a folder would put its results
// among the first run's, and overwrite those of the same name.
std::optional<std::string> earlierKeptResults(const std::string& dir);

#endif  // SCENEWATCH_APP_WORK_FOLDER_H_
