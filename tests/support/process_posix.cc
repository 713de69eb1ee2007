/*
 * Answers questions about a child program and about this process from the shell, /proc/self and
 * the dynamic loader. The functions are independent and keep no state, so each call reads the
 * facts afresh. A count is best compared with another from the same function.
 */
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/process.h"

namespace qtelrec::testing {

int RunProgram(const std::string& program, const std::string& args, std::string* out) {
  std::string command = program + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out->append(buffer, n);
  // The loop above reads to end of file first, because pclose closes the pipe before it waits and
  // a program still writing would get SIGPIPE.
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ChildCommonDataFolder(const TestRoot& root) { return root.Native("ProgramData"); }

// The count takes in the entries "." and ".." and the descriptor that opendir holds, so three open
// files give 6; a difference of two counts cancels these out.
size_t OpenFiles() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return n;
}

size_t LoadedObjects() {
  size_t n = 0;
  dl_iterate_phdr(
      [](dl_phdr_info*, size_t, void* count) {
        ++*static_cast<size_t*>(count);
        return 0;
      },
      &n);
  return n;
}

// Whether an object whose file name ends in `name` is loaded.
bool IsLoaded(const std::string& file) {
  const char* name = file.c_str();
  struct Search {
    const char* name;
    bool found;
  } search{name, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        // The leading slash makes the whole file name match: "libm.so" finds "/lib/libm.so" but
        // not "/lib/xlibm.so".
        std::string suffix = std::string("/") + s->name;
        if (path.size() >= suffix.size() &&
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
          s->found = true;
        }
        return 0;
      },
      &search);
  return search.found;
}

bool IsLoadedFrom(const std::string& path) {
  // RTLD_NOLOAD finds a loaded object by its file, loading nothing; the reference it takes
  // goes at once.
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

size_t ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  // statm counts in pages: 2500 resident pages of 4096 bytes give 10000 KiB.
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

size_t FirstFreeThreadSlot() {
  pthread_key_t key;
  if (pthread_key_create(&key, nullptr) != 0) return static_cast<size_t>(-1);
  pthread_key_delete(key);
  return static_cast<size_t>(key);
}

}  // namespace qtelrec::testing
