// The diagnostic log's place: one file path per host program, worked out when the module
// loads, with its folder made when missing. Nothing writes the file; the path is kept for the
// module's lifetime. Built once at load, before any export runs; read-only afterwards.
#ifndef QTELREC_ENV_LOG_PATH_H_
#define QTELREC_ENV_LOG_PATH_H_

#include <string>

namespace qtelrec {

// Works out the log path (ANSI text), creating the log folder and clearing the read-only
// attribute of every folder on its way when the folder was missing.
std::string PrepareLogPath();

// The path built at load, owned by the module-wide state: set when the module loads and
// withdrawn (null) when it unloads. LogPath() is empty while none is set.
void SetLogPath(const std::string* path);
const std::string& LogPath();

}  // namespace qtelrec

#endif  // QTELREC_ENV_LOG_PATH_H_
