// The host's calls into the operating system: loading the module and looking up its exports,
// and the host program's own folder. The only file of the host with code for one system.
#ifndef QTELREC_TOOLS_QTELREC_HOST_SYSTEM_H_
#define QTELREC_TOOLS_QTELREC_HOST_SYSTEM_H_

#include <string>

#include "failure.h"

namespace qtelrec::host {

// The module's file name on this system.
extern const char kModuleFile[];

// One loaded copy of the module, unloaded when destroyed. Loading fails (with the system's
// reason) when the file does not load or has no "GetExportInterface".
class Module {
 public:
  explicit Module(const std::string& path);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // A new object of the interface, its Init done; fails when there is none or Init fails.
  template <typename T>
  T* Make(const char16_t* id, const char* what);
  // The export of that name as a function of type F; fails when the module has none.
  template <typename F>
  F* Export(const char* name) const {
    void* symbol = Symbol(name);
    if (symbol == nullptr) Fail("the module " + path_ + " has no " + name + " export");
    return reinterpret_cast<F*>(symbol);
  }

  // The export of that name, or null when the module has none (an older module).
  template <typename F>
  F* OptionalExport(const char* name) const {
    return reinterpret_cast<F*>(Symbol(name));
  }

  const std::string& path() const { return path_; }
  // The module's folder, with its final separator.
  std::string folder() const { return path_.substr(0, path_.find_last_of("/\\") + 1); }

 private:
  void* Symbol(const char* name) const;  // null when missing

  std::string path_;
  void* handle_ = nullptr;
  void* (*factory_)(const char16_t*) = nullptr;
};

template <typename T>
T* Module::Make(const char16_t* id, const char* what) {
  auto* object = static_cast<T*>(factory_(id));
  if (object == nullptr) Fail(std::string("the module made no ") + what);
  if (object->Init() != 1) {
    object->Release();
    Fail(std::string(what) + ": Init failed (the module's reason is above; see qtelrec check)");
  }
  return object;
}

// Whether standard error is a terminal (progress is shown there only then).
bool StandardErrorIsTerminal();

// Sets an environment variable of this process unless it is set already.
void SetEnvironmentDefault(const char* name, const char* value);

// This program's folder (UTF-8, with its final separator); "./" when unknown.
std::string ProgramFolder();

// A path of the module's spelling (with "\" separators) as this system writes it: its own
// separators, and the folders that exist spelled as on disk.
std::string ShownPath(const std::u16string& path);

}  // namespace qtelrec::host

#endif  // QTELREC_TOOLS_QTELREC_HOST_SYSTEM_H_
