/*
 * Runs a call in a forked child, so that a hang or a crash ends the child and not the test, and
 * keeps a scratch folder whose state can be compared as text. RunBounded polls the child without
 * blocking until it ends or the deadline passes. Two Snapshot maps, taken before and after a call,
 * differ where an entry, mode or content changed.
 */
#include "support/bounded_run.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace qtelrec::testing {

namespace fs = std::filesystem;

BoundedResult RunBounded(const std::function<int()>& call, double deadline_seconds,
                         const std::function<void()>& sample) {
  BoundedResult out;
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    int result = call();
    // _exit skips the exit handlers and unflushed streams copied from the parent. Only the low
    // byte survives, so 256 arrives as 0 and -1 as 255.
    _exit(result & 0xFF);
  }
  struct rusage usage = {};
  int status = 0;
  for (;;) {
    pid_t done = wait4(child, &status, WNOHANG, &usage);
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The child's end is tested before the deadline, so a call that ended late but between two
    // polls still counts as finished.
    if (done == child) {
      out.finished = WIFEXITED(status);
      out.result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      out.peak_kb = usage.ru_maxrss;
      out.seconds = elapsed;
      return out;
    }
    if (elapsed > deadline_seconds) {
      kill(child, SIGKILL);
      // Blocks until the killed child is reaped; finished stays false and result -1.
      wait4(child, &status, 0, &usage);
      out.seconds = elapsed;
      return out;
    }
    if (sample) sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

OutsideFolder::OutsideFolder() {
  std::string pattern = (fs::temp_directory_path() / "qtelrec-outside-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

OutsideFolder::~OutsideFolder() {
  std::error_code ec;
  // Read-only files and folders inside are removed too (the test may have made some).
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // chmod follows links, so a link is skipped to spare its target. A folder is opened up here
    // before the iterator steps into it.
    if (!it->is_symlink()) chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(path_, ec);
}

void OutsideFolder::Write(const std::string& relative, const std::string& bytes, int mode) const {
  fs::path file = Native(relative);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
  chmod(file.c_str(), static_cast<mode_t>(mode));
}

std::map<std::string, std::string> OutsideFolder::Snapshot() const {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(path_)) {
    std::string name = fs::relative(e.path(), path_).string();
    struct stat st;
    // lstat describes a link itself, not its target.
    lstat(e.path().c_str(), &st);
    std::string text = "mode=" + std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) {
      text += "link:" + fs::read_symlink(e.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    out[name] = text;
  }
  return out;
}

}  // namespace qtelrec::testing
