// Test support: what the tests need of processes, behind one seam with a POSIX and a Win32
// half (process_posix.cc, process_win32.cc), as the module's platform layer has.
#ifndef QTELREC_TESTS_SUPPORT_PROCESS_H_
#define QTELREC_TESTS_SUPPORT_PROCESS_H_

#include <cstddef>
#include <string>

#include "support/test_root.h"

namespace qtelrec::testing {

// Runs a program with arguments as a POSIX shell reads them ('...' quotes one argument), its
// standard output and error together into `out`, lines ending in "\n". Its exit status; -1
// when it did not start or did not exit normally.
int RunProgram(const std::string& program, const std::string& args, std::string* out);

// The common application-data folder that a child process's module uses: below the root on
// POSIX (the child takes the root from the environment), the machine's own on Windows (the
// root cannot redirect another process there).
std::string ChildCommonDataFolder(const TestRoot& root);

// Facts of this process: open files (handles on Windows), loaded objects, whether an object of
// that file name is loaded, whether the file at that path is (whatever else of its name is),
// the resident memory in KiB, and the lowest free thread-local
// storage slot (a thread-local storage index on Windows, a thread key on POSIX; both systems
// hand out the lowest free one, so a slot kept by anything shows as a higher number).
size_t OpenFiles();
size_t LoadedObjects();
bool IsLoaded(const std::string& file);
bool IsLoadedFrom(const std::string& path);
size_t ResidentKiB();
size_t FirstFreeThreadSlot();

}  // namespace qtelrec::testing

#endif  // QTELREC_TESTS_SUPPORT_PROCESS_H_
