// Test support: a private copy of the built module, loaded at run time as callers load it.
//
// The copy lies in its own folder below a TestRoot, so that the module's data files (qfmt.dat
// and the others) can be laid beside it. Each copy is a separate load of the module.
#ifndef QTELREC_TESTS_SUPPORT_MODULE_COPY_H_
#define QTELREC_TESTS_SUPPORT_MODULE_COPY_H_

#include <memory>
#include <string>

#include "qtelrec/qtelrec.h"
#include "support/test_root.h"

namespace qtelrec::testing {

// The module's file name on this system.
#if defined(_WIN32)
inline constexpr char kModuleFileName[] = "qtelrec.dll";
#else
inline constexpr char kModuleFileName[] = "libqtelrec.so";
#endif

// Copies an HTTP helper (the real one or the test double) into the root's "work" folder and
// names that folder as the suite's work path in the registry, where the module looks for it.
void PlaceHelperInWorkFolder(const TestRoot& root, const std::string& helper_file);

// Releases an interface object when its holder goes, also when an assertion ends a test early.
struct Releaser {
  template <typename T>
  void operator()(T* object) const {
    object->Release();
  }
};
template <typename T>
using Held = std::unique_ptr<T, Releaser>;

class ModuleCopy {
 public:
  // Copies the module into `folder` below the root under `file_name`; loads it by Load().
  ModuleCopy(const TestRoot& root, const std::string& folder,
             const std::string& file_name = kModuleFileName);
  ~ModuleCopy();

  // Writes a data file beside the module.
  void WriteBeside(const std::string& name, std::string_view bytes) const;
  void Load();
  void Unload();

  template <typename Fn>
  Fn Symbol(const char* name) const {
    return reinterpret_cast<Fn>(RawSymbol(name));
  }
  void* Create(const char16_t* identifier) const;
  // A new object of the interface in a holder (empty when the module made none); Init is left
  // to the caller.
  template <typename T>
  Held<T> Make(const char16_t* identifier) const {
    return Held<T>(static_cast<T*>(Create(identifier)));
  }

  const std::string& folder() const { return folder_; }
  const std::string& file() const { return file_; }

 private:
  void* RawSymbol(const char* name) const;

  std::string folder_;
  std::string file_;
  void* handle_ = nullptr;
};

}  // namespace qtelrec::testing

#endif  // QTELREC_TESTS_SUPPORT_MODULE_COPY_H_
