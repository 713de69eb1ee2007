// Test support: a fresh system root per test, and helpers to lay out files in it.
//
// TestRoot makes a new temporary folder, points QTELREC_SYSTEM_ROOT at it, clears the other
// QTELREC_ variables, and removes the folder when destroyed. On Windows it redirects the
// process's registry roots and common application-data folder instead (see test_root.cc);
// registry files written below "registry/" are imported into the redirected roots.
//
// Tests run one per process under CTest, and each binary also runs whole and shuffled: after
// every test, the instances made on first use are torn down and the environment and time zone
// are put back as they were before it (test_root.cc), so no test depends on another's leftovers.
#ifndef QTELREC_TESTS_SUPPORT_TEST_ROOT_H_
#define QTELREC_TESTS_SUPPORT_TEST_ROOT_H_

#include <optional>
#include <string>
#include <string_view>

namespace qtelrec::testing {

class TestRoot {
 public:
  // Where the root is to take effect. On POSIX both are the same (children inherit the
  // environment); on Windows only this process can be redirected, so a root for child
  // processes leaves the registry and the common data folder as the machine has them.
  enum class For { kThisProcess, kChildProcesses };

  explicit TestRoot(For scope = For::kThisProcess);
  ~TestRoot();
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  // The native path of the root, without a trailing separator, with "/" separators (Windows
  // takes them too, and gives paths back with "\\": compare those through Slashed).
  const std::string& path() const { return path_; }
  // The native path of a file below the root.
  std::string Native(std::string_view relative) const;
  // The same as UTF-16 text, as the module's paths are.
  std::u16string Wide(std::string_view relative) const;

  // Writes bytes to a file below the root, making its folders.
  void Write(std::string_view relative, std::string_view bytes) const;
  std::string Read(std::string_view relative) const;
  bool Exists(std::string_view relative) const;
  void MakeFolder(std::string_view relative) const;
  // Takes every write permission from a file (on Windows: sets its read-only attribute).
  void MakeReadOnly(std::string_view relative) const;

  // Moves the common application-data folder to a native path, or with nullopt makes it
  // unavailable (POSIX: QTELREC_COMMON_APPDATA; Windows: the redirected shell folder).
  void SetCommonAppData(const std::optional<std::string>& folder) const;
  // Makes the Windows folder unavailable. False where that cannot be done: on Windows the
  // Windows folder is the system's own and always there.
  bool HideWindowsFolder() const;

  // Writes the registry file of a root ("HKEY_LOCAL_MACHINE") in registry-editor text form.
  // `body` follows the header line.
  void WriteRegistry(std::string_view root_name, std::string_view body) const;

 private:
#if defined(_WIN32)
  void ImportRegistry(std::string_view root_name, std::string_view bytes) const;
  std::string registry_id_;
  bool redirected_ = false;
#endif
  std::string path_;
};

// The file of the module that Windows names "NAME.dll" ("libNAME.so" on POSIX).
inline std::string ModuleFile(const std::string& name) {
#if defined(_WIN32)
  return name + ".dll";
#else
  return "lib" + name + ".so";
#endif
}

// Sets or removes an environment variable of this process (and of the modules loaded into it).
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// Whether this Windows program runs under Wine (never on POSIX). Where Wine is known to differ
// from Windows, tests skip the case under Wine.
bool UnderWine();

// The path with every "\\" turned into "/", for comparing paths the system gave back.
std::u16string Slashed(std::u16string path);

// UTF-8 to UTF-16 and back, for building expectations.
std::u16string U16(std::string_view utf8);
std::string U8(std::u16string_view utf16);

// Bytes of UTF-16LE text with a byte-order mark.
std::string Utf16FileBytes(std::u16string_view text);

}  // namespace qtelrec::testing

#endif  // QTELREC_TESTS_SUPPORT_TEST_ROOT_H_
