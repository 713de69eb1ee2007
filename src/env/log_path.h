// The diagnostic log's place: one file path per host program, worked out with the module-wide
// state (by the first export called, before it does its work), with its folder made when
// missing. Nothing writes the file; the path is kept for the module's lifetime, read-only.
#ifndef QTELREC_ENV_LOG_PATH_H_
#define QTELREC_ENV_LOG_PATH_H_

#include <string>

namespace qtelrec {

// Works out the log path (ANSI text), creating the log folder and clearing the read-only
// attribute of every folder on its way when the folder was missing.
std::string PrepareLogPath();

// The path, owned by the module-wide state: set when the state is built and withdrawn (null)
// when the module unloads. LogPath() is empty while none is set.
void SetLogPath(const std::string* path);
const std::string& LogPath();

}  // namespace qtelrec

#endif  // QTELREC_ENV_LOG_PATH_H_
