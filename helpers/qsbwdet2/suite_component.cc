// The suite component stand-in: "QSDllGetClassObject" gives, for its class and interface
// identifiers, an object whose QueryValue 11 answers the control-file version named by the
// settings file "qsbwdet2.ini" beside the component:
//
//   [control]
//   version=5
//
// A missing file, section or key answers failure. Reference counted as the component object
// model counts; each object belongs to the thread that made it.
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/win32/static_runtime.h"
// C linkage keeps the name unmangled, so the entry point can be looked up as
// "QSDllGetClassObject".
#define QSBWDET2_API extern "C" __declspec(dllexport)
#else
#include <dlfcn.h>
#define QSBWDET2_API extern "C" __attribute__((visibility("default")))
#endif

#include <atomic>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "qtelrec/suite_component.h"

namespace {

// The component object model's S_OK, E_FAIL and E_NOINTERFACE, spelled as numbers so that they
// also exist where windows.h does not.
constexpr int32_t kOk = 0;
constexpr int32_t kFail = static_cast<int32_t>(0x80004005);
constexpr int32_t kNoInterface = static_cast<int32_t>(0x80004002);

// The folder of this component's own file, with its trailing separator.
#if defined(_WIN32)
std::wstring OwnFolder() {
  // The address of this variable lies inside this module, which lets the system find the
  // component's own file rather than the host program's. The unchanged-refcount flag means there
  // is no handle to free.
  static const char anchor = 0;
  HMODULE self = nullptr;
  wchar_t path[MAX_PATH];
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&anchor), &self)) {
    return std::wstring();
  }
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  // A length of MAX_PATH means the path was cut short, so it counts as a failure.
  if (n == 0 || n >= MAX_PATH) return std::wstring();
  std::wstring file(path, n);
  size_t sep = file.find_last_of(L"\\/");
  return sep == std::wstring::npos ? std::wstring() : file.substr(0, sep + 1);
}
#else
std::string OwnFolder() {
  Dl_info info;
  static const char anchor = 0;
  // As on Windows, an address inside the module identifies its file.
  if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return std::string();
  std::string path = info.dli_fname;
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}
#endif

// Also removes the '\r' that getline leaves on a CR LF line. The casts are needed because isspace
// is undefined for negative values, which a plain char above 127 can be.
std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// The version of section "control", key "version"; false when there is none.
bool ReadVersion(uint32_t* version) {
  std::ifstream in(std::filesystem::path(OwnFolder()) / "qsbwdet2.ini");
  if (!in) return false;
  std::string line;
  bool in_section = false;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (!line.empty() && line.front() == '[') {
      // The comparison is exact: any other header, "[Control]" included, ends the section.
      in_section = line == "[control]";
      continue;
    }
    size_t eq = line.find('=');
    if (!in_section || eq == std::string::npos || Trim(line.substr(0, eq)) != "version") continue;
    std::string value = Trim(line.substr(eq + 1));
    // stoul would accept "-1" and wrap it around, so a leading digit is required. Text after the
    // digits is ignored: "5b" gives 5. A number too large for stoul throws, which QueryValue turns
    // into kFail.
    if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0]))) return false;
    *version = static_cast<uint32_t>(std::stoul(value));
    return true;
  }
  return false;
}

// Starts with one reference, held by its maker, and deletes itself when the last is released, so
// it must be created with new.
class Component final : public qtelrec::SuiteComponent {
 public:
  virtual ~Component() = default;
  int32_t QueryInterface(const QtGuid* iid, void** object) override {
    static const QtGuid kInterface = QTELREC_COMPONENT_IID_INIT;
    if (object == nullptr) return kFail;
    *object = nullptr;
    if (!qtelrec::SameGuid(iid, kInterface)) return kNoInterface;
    // The pointer handed out carries its own reference, which the caller must release.
    AddRef();
    *object = static_cast<qtelrec::SuiteComponent*>(this);
    return kOk;
  }
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override {
    // Kept in a local because the member is gone after "delete this".
    uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }
  int32_t Initialize() override {
    initialized_ = true;
    return kOk;
  }
  int32_t Uninitialize() override {
    initialized_ = false;
    return kOk;
  }
  int32_t Reserved5() override { return kFail; }
  int32_t QueryValue(int32_t query, uint32_t* a, uint32_t* b) override {
    if (a != nullptr) *a = 0;
    if (b != nullptr) *b = 0;
    // Needs Initialize first, with no Uninitialize since. The outputs are zeroed before this test,
    // so a failed query leaves 0 in them; b stays 0 even on success.
    if (!initialized_ || query != QTELREC_QUERY_CONTROL_VERSION || a == nullptr) return kFail;
    // A C++ exception must not cross the component's binary interface, so one from reading the
    // file becomes a plain failure.
    try {
      return ReadVersion(a) ? kOk : kFail;
    } catch (...) {
      return kFail;
    }
  }

 private:
  std::atomic<uint32_t> references_{1};
  bool initialized_ = false;
};

}  // namespace

QSBWDET2_API int32_t QSDllGetClassObject(const QtGuid* clsid, const QtGuid* iid, void** object) {
  static const QtGuid kClass = QTELREC_COMPONENT_CLSID_INIT;
  if (object == nullptr) return kFail;
  *object = nullptr;
  if (!qtelrec::SameGuid(clsid, kClass)) return static_cast<int32_t>(0x80040111);
  // The nothrow form makes lack of memory a null pointer, and so a status, instead of an exception
  // leaving a C function.
  auto* component = new (std::nothrow) Component();
  if (component == nullptr) return static_cast<int32_t>(0x8007000E);
  int32_t status = component->QueryInterface(iid, object);
  // Drops the maker's reference. After a successful query the count goes from 2 to 1, the
  // caller's; after a refused one it goes from 1 to 0, which frees the object while *object stays
  // null.
  component->Release();
  return status;
}

#if defined(_WIN32)
QTELREC_WIN32_MODULE_ENTRY(qtelrec::win32::NothingAtDetach)
#endif
