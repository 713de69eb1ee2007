#include "support/test_root.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <random>

#include "platform/posix/registry_file.h"
#endif

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "env/first_use.h"
#include "platform/platform.h"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace qtelrec::testing {

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> Environment() {
  std::map<std::string, std::string> out;
#if defined(_WIN32)
  char** entries = _environ;
#else
  char** entries = environ;
#endif
  for (char** e = entries; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=', 1);  // Windows keeps names such as "=C:" too
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

// Each test starts from the process as a fresh one has it, whatever ran before it in the same
// process (a whole binary, shuffled): after each test the instances that the code linked into
// the test made on first use are torn down, as the module's unload does (the helper it loaded,
// the control file, catalogue and defaults it read), and the environment and time zone the
// test changed are put back.
class FreshProcessPerTest : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { saved_ = Environment(); }
  void OnTestEnd(const ::testing::TestInfo&) override {
    RunTeardowns();
    std::map<std::string, std::string> now = Environment();
    for (const auto& [name, value] : now) {
      if (saved_.count(name) == 0) UnsetEnv(name);
    }
    for (const auto& [name, value] : saved_) {
      auto it = now.find(name);
      if (it == now.end() || it->second != value) SetEnv(name, value);
    }
#if defined(_WIN32)
    _tzset();
#else
    tzset();
#endif
  }

 private:
  std::map<std::string, std::string> saved_;
};

[[maybe_unused]] const bool kFreshProcessPerTest = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessPerTest);
  return true;
}();

}  // namespace

#if defined(_WIN32)

// On Windows the module reads the real registry and asks the shell for its folders. A test
// root therefore redirects this process's HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT to keys of
// its own below HKEY_CURRENT_USER (RegOverridePredefKey, which the module loaded into the
// process sees too), and names <root>\ProgramData as the common application-data folder in
// the redirected machine key, where the shell looks it up. Registry files that a test writes
// ("registry/HKEY_LOCAL_MACHINE.reg") are imported into the redirected root instead.

namespace {

constexpr wchar_t kTestKeys[] = L"Software\\qtelrec-tests";
constexpr wchar_t kShellFolders[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

std::wstring WideText(const std::string& utf8) { return fs::u8path(utf8).wstring(); }

std::wstring RootKeyPath(const std::string& id, const wchar_t* root) {
  return std::wstring(kTestKeys) + L"\\" + WideText(id) + L"\\" + root;
}

HKEY CreateKey(HKEY parent, const std::wstring& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot create the test registry key");
  }
  return key;
}

// Names the common application-data folder below a (redirected) machine key.
void SetShellFolder(HKEY machine, const std::string& folder) {
  HKEY folders = CreateKey(machine, kShellFolders);
  std::wstring value = WideText(folder);
  RegSetValueExW(folders, L"Common AppData", 0, REG_SZ,
                 reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(folders);
}

// Empties a redirected root and names the test's common application-data folder in it.
void ResetRoot(const std::string& id, const wchar_t* root, const std::string& appdata) {
  std::wstring path = RootKeyPath(id, root);
  RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
  HKEY key = CreateKey(HKEY_CURRENT_USER, path);
  if (!appdata.empty()) SetShellFolder(key, appdata);
  RegOverridePredefKey(wcscmp(root, L"HKLM") == 0 ? HKEY_LOCAL_MACHINE : HKEY_CLASSES_ROOT, key);
  RegCloseKey(key);
}

}  // namespace

TestRoot::TestRoot(For scope) {
  std::random_device random;
  std::string id = "t" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(random());
  // Forward slashes, so that paths go into registry files without escapes.
  path_ = (fs::temp_directory_path() / ("qtelrec-test-" + id)).u8string();
  for (char& c : path_) {
    if (c == '\\') c = '/';
  }
  fs::create_directories(fs::u8path(path_));
  registry_id_ = id;
  redirected_ = scope == For::kThisProcess;
  if (redirected_) {
    ResetRoot(id, L"HKLM", Native("ProgramData"));
    ResetRoot(id, L"HKCR", std::string());
  }
}

TestRoot::~TestRoot() {
  if (redirected_) {
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
    RegDeleteTreeW(HKEY_CURRENT_USER,
                   (std::wstring(kTestKeys) + L"\\" + WideText(registry_id_)).c_str());
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(fs::u8path(path_), ec); it != fs::end(it); ++it) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  if (getenv("QTELREC_KEEP_TEST_ROOT") == nullptr) fs::remove_all(fs::u8path(path_), ec);
}

void TestRoot::SetCommonAppData(const std::optional<std::string>& folder) const {
  // A folder that cannot be made (a name with "|" in it) makes the shell fail.
  SetShellFolder(HKEY_LOCAL_MACHINE, folder ? *folder : Native("no|folder"));
}

bool TestRoot::HideWindowsFolder() const { return false; }

void TestRoot::ImportRegistry(std::string_view root_name, std::string_view bytes) const {
  bool machine = root_name == "HKEY_LOCAL_MACHINE";
  ResetRoot(registry_id_, machine ? L"HKLM" : L"HKCR",
            machine ? Native("ProgramData") : std::string());
  platform::posix::RegistryFile file =
      platform::posix::ParseRegistryFile(bytes, platform::Utf8ToUtf16(root_name));
  HKEY root = machine ? HKEY_LOCAL_MACHINE : HKEY_CLASSES_ROOT;  // redirected
  for (const auto& key : file.keys) {
    HKEY k = CreateKey(root, std::wstring(key.path.begin(), key.path.end()));
    for (const auto& v : key.values) {
      std::wstring name(v.name.begin(), v.name.end());
      RegSetValueExW(k, name.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                     static_cast<DWORD>(v.data.size()));
    }
    RegCloseKey(k);
  }
}

#else

TestRoot::TestRoot(For) {
  std::string pattern = (fs::temp_directory_path() / "qtelrec-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  setenv("QTELREC_SYSTEM_ROOT", path_.c_str(), 1);
  unsetenv("QTELREC_COMMON_APPDATA");
  unsetenv("QTELREC_WINDOWS_DIR");
  unsetenv("QTELREC_CODEPAGE");
}

TestRoot::~TestRoot() {
  std::error_code ec;
  // Give back write permission first so that read-only test files do not stay behind.
  for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::end(it); ++it) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  if (getenv("QTELREC_KEEP_TEST_ROOT") == nullptr) fs::remove_all(path_, ec);
  unsetenv("QTELREC_SYSTEM_ROOT");
}

void TestRoot::SetCommonAppData(const std::optional<std::string>& folder) const {
  setenv("QTELREC_COMMON_APPDATA", folder ? folder->c_str() : "", 1);
}

bool TestRoot::HideWindowsFolder() const {
  setenv("QTELREC_WINDOWS_DIR", "", 1);
  return true;
}

#endif

std::string TestRoot::Native(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

std::u16string TestRoot::Wide(std::string_view relative) const { return U16(Native(relative)); }

void TestRoot::Write(std::string_view relative, std::string_view bytes) const {
#if defined(_WIN32)
  constexpr std::string_view kRegistry = "registry/";
  if (relative.substr(0, kRegistry.size()) == kRegistry && relative.size() > 4 &&
      relative.substr(relative.size() - 4) == ".reg") {
    std::string_view name = relative.substr(kRegistry.size());
    ImportRegistry(name.substr(0, name.size() - 4), bytes);
    return;
  }
#endif
  fs::path p = fs::u8path(Native(relative));
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("write failed: " + p.string());
}

std::string TestRoot::Read(std::string_view relative) const {
  std::ifstream in(fs::u8path(Native(relative)), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TestRoot::Exists(std::string_view relative) const {
  std::error_code ec;
  return fs::exists(fs::u8path(Native(relative)), ec);
}

void TestRoot::MakeFolder(std::string_view relative) const {
  fs::create_directories(fs::u8path(Native(relative)));
}

void TestRoot::MakeReadOnly(std::string_view relative) const {
  fs::permissions(fs::u8path(Native(relative)),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
}

void TestRoot::WriteRegistry(std::string_view root_name, std::string_view body) const {
  Write("registry/" + std::string(root_name) + ".reg",
        "Windows Registry Editor Version 5.00\r\n\r\n" + std::string(body));
}

void SetEnv(const std::string& name, const std::string& value) {
#if defined(_WIN32)
  _putenv_s(name.c_str(), value.c_str());  // an empty value removes it
#else
  setenv(name.c_str(), value.c_str(), 1);
#endif
}

void UnsetEnv(const std::string& name) {
#if defined(_WIN32)
  _putenv_s(name.c_str(), "");
#else
  unsetenv(name.c_str());
#endif
}

bool UnderWine() {
#if defined(_WIN32)
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::u16string Slashed(std::u16string path) {
  for (auto& c : path) {
    if (c == u'\\') c = u'/';
  }
  return path;
}

std::u16string U16(std::string_view utf8) { return platform::Utf8ToUtf16(utf8); }
std::string U8(std::u16string_view utf16) { return platform::Utf16ToUtf8(utf16); }

std::string Utf16FileBytes(std::u16string_view text) {
  std::string out = "\xFF\xFE";
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

}  // namespace qtelrec::testing
