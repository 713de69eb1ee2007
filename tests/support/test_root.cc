#include "support/test_root.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"

namespace qtelrec::testing {

namespace fs = std::filesystem;

TestRoot::TestRoot() {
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

std::string TestRoot::Native(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

std::u16string TestRoot::Wide(std::string_view relative) const { return U16(Native(relative)); }

void TestRoot::Write(std::string_view relative, std::string_view bytes) const {
  fs::path p = Native(relative);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("write failed: " + p.string());
}

std::string TestRoot::Read(std::string_view relative) const {
  std::ifstream in(Native(relative), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TestRoot::Exists(std::string_view relative) const {
  std::error_code ec;
  return fs::exists(Native(relative), ec);
}

void TestRoot::MakeFolder(std::string_view relative) const {
  fs::create_directories(Native(relative));
}

void TestRoot::WriteRegistry(std::string_view root_name, std::string_view body) const {
  Write("registry/" + std::string(root_name) + ".reg",
        "Windows Registry Editor Version 5.00\r\n\r\n" + std::string(body));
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
