// qtelrec: a command-line host that loads the telemetry module at run time, as the suite's
// programs do, through the public header only, and drives its exports and interfaces.
//
// The module is found with --module PATH, else beside this program. Every subcommand prints
// what it did; errors are one line on standard error and exit status 1.
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qtelrec/qtelrec.h"

namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr char kModuleFile[] = "qtelrec.dll";
#else
constexpr char kModuleFile[] = "libqtelrec.so";
#endif

// A file system path from UTF-8 text, and back.
fs::path Path(const std::string& utf8) { return fs::u8path(utf8); }
std::string Utf8(const fs::path& path) { return path.u8string(); }

// ---- Text ----

std::u16string U16(const std::string& s) {
  // Each pass decodes one character and moves i past it. In hexadecimal, E2 82 AC has the lead
  // byte E2, so extra is 2 and the lead gives 2; the next bytes make (2 << 6 | 2) = 82 and (82 <<
  // 6 | 2C) = 20AC.
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    // The high bits of the lead byte tell how many bytes follow: 110 one, 1110 two, 11110 three. A
    // byte that cannot lead, such as 0x80 or 0xFF, gives -1.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // A sequence cut off by the end of the text is replaced too. Only one byte is skipped, so E2
    // 82 at the end gives two U+FFFD; for extra 0 the size test cannot hold.
    if (extra < 0 || i + static_cast<size_t>(extra) >= s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    if (extra > 0) cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<size_t>(extra) + 1;
    if (cp >= 0x10000) {
      // Above FFFF UTF-16 needs a surrogate pair: 1F600 less 10000 is F600, whose upper ten bits
      // 3D give D83D and lower ten bits 200 give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string U8(const char16_t* s) {
  std::string out;
  // The text must end with a zero unit; null gives an empty string.
  for (; s != nullptr && *s != 0; ++s) {
    char32_t cp = *s;
    // Reading s[1] stays within the text, as *s is not the final zero. D83D DE00 gives 10000 +
    // F400 + 200 = 1F600, and the extra ++s steps over the second half.
    if (cp >= 0xD800 && cp <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[1] - 0xDC00);
      ++s;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Two lowercase digits a byte, high half first, so 0x0A becomes "0a"; ParseHex reads this form
// back.
std::string Hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

bool ParseHex(const std::string& text, std::string* bytes) {
  // Odd length is refused before *bytes is touched. After a bad digit the bytes decoded so far
  // remain in it, so callers must not use it on false.
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = text[i + static_cast<size_t>(k)];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    bytes->push_back(static_cast<char>(v));
  }
  return true;
}

// ---- Errors ----

struct Failure {
  // Failure is not derived from std::exception, so main catches it on its own.
  std::string message;
};
[[noreturn]] void Fail(const std::string& message) { throw Failure{message}; }

// ---- The module ----

class Module {
 public:
  explicit Module(const std::string& path) : path_(path) {
#if defined(_WIN32)
    // These flags look for the module's own imports in its folder and the system's default ones,
    // not in the working folder.
    handle_ = LoadLibraryExW(Path(path).wstring().c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (handle_ == nullptr) {
      Fail("cannot load the module " + path + ": error " + std::to_string(GetLastError()));
    }
#else
    // RTLD_NOW resolves the module's symbols at once, so a missing one is reported here and not in
    // the middle of a command; RTLD_LOCAL hides its names from libraries loaded later.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) Fail("cannot load the module " + path + ": " + dlerror());
#endif
    // Make gets each interface object from this function. The other exports are looked up by the
    // commands that need them.
    factory_ = reinterpret_cast<void* (*)(const char16_t*)>(Symbol("GetExportInterface"));
    if (factory_ == nullptr) Fail(path + " has no GetExportInterface export");
  }
  ~Module() {
#if defined(_WIN32)
    if (handle_ != nullptr) FreeLibrary(handle_);
#else
    if (handle_ != nullptr) dlclose(handle_);
#endif
  }
  template <typename T>
  T* Make(const char16_t* id, const char* what) {
    auto* object = static_cast<T*>(factory_(id));
    if (object == nullptr) Fail(std::string("the module made no ") + what);
    // No Held owns the object yet, so it has to be released here before Fail throws.
    if (object->Init() != 1) {
      object->Release();
      Fail(std::string(what) + ": Init failed (is qctrl.dat beside the module, with a product?)");
    }
    return object;
  }
#if defined(_WIN32)
  void* Symbol(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(handle_, name));
  }
#else
  void* Symbol(const char* name) const { return dlsym(handle_, name); }
#endif
  const std::string& path() const { return path_; }
  // For a bare file name find_last_of gives npos, npos + 1 wraps to 0 and the folder is empty, so
  // files beside the module are then looked for in the working folder.
  std::string folder() const { return path_.substr(0, path_.find_last_of("/\\") + 1); }

 private:
  std::string path_;
#if defined(_WIN32)
  HMODULE handle_ = nullptr;
#else
  void* handle_ = nullptr;
#endif
  void* (*factory_)(const char16_t*) = nullptr;
};

// Releases an interface object when it goes out of scope.
template <typename T>
struct Held {
  // Must not be null, which Make ensures, and a Held must not be copied: each copy would call
  // Release. The module has to outlive it, since Release runs the module's code.
  T* object;
  ~Held() { object->Release(); }
  T* operator->() const { return object; }
};

// ---- Arguments ----

struct Args {
  // The command's name comes first, so its own arguments start at index 1.
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> values;  // --int a=1 and the like, in order
  // --module, --folder, --period and --count, keyed with their dashes; given twice, the last value
  // counts.
  std::map<std::string, std::string> options;
  bool unique = false;
  bool help = false;
};

Args ParseArgs(const std::vector<std::string>& argv) {
  Args a;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      a.help = true;
    } else if (arg == "--unique") {
      a.unique = true;
    } else if (arg == "--int" || arg == "--string" || arg == "--binary" || arg == "--fields") {
      if (i + 1 >= argv.size()) Fail(arg + " needs a value");
      // The next argument is taken as it is, even if it begins with dashes, and ++i keeps the loop
      // from reading it again.
      a.values.emplace_back(arg, argv[++i]);
    } else if (arg == "--module" || arg == "--folder" || arg == "--period" || arg == "--count") {
      if (i + 1 >= argv.size()) Fail(arg + " needs a value");
      a.options[arg] = argv[++i];
    } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      Fail("unknown option " + arg);
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

// Adds the --int, --string, --binary and --fields values to a writer.
void AddValues(qtelrec::RecordWriter* w, const Args& a) {
  for (const auto& [kind, text] : a.values) {
    if (kind == "--fields") {
      if (w->AddFields(U16(text).c_str()) != 1)
        Fail("bad field text (a piece without \"=\"): " + text);
      continue;
    }
    size_t eq = text.find('=');
    // eq == 0 would mean an empty name. In "a=b=c" the name is a and the value b=c.
    if (eq == std::string::npos || eq == 0) Fail(kind + " takes NAME=VALUE, not " + text);
    std::u16string name = U16(text.substr(0, eq));
    std::string value = text.substr(eq + 1);
    if (kind == "--int") {
      char* end = nullptr;
      long long n = std::strtoll(value.c_str(), &end, 10);
      // strtoll limits a number too large for it to the ends of its own range, which lie outside
      // 32 bits, so no look at errno is needed. The test of *end refuses "12x".
      if (value.empty() || *end != '\0' || n < INT32_MIN || n > INT32_MAX)
        Fail("not a 32-bit number: " + value);
      w->AddInt(name.c_str(), static_cast<int32_t>(n));
    } else if (kind == "--string") {
      w->AddString(name.c_str(), U16(value).c_str());
    } else {
      std::string bytes;
      if (!ParseHex(value, &bytes))
        Fail("bad hexadecimal for " + text.substr(0, eq) + ": " + value);
      w->AddBinary(name.c_str(), bytes.data(), static_cast<int32_t>(bytes.size()));
    }
  }
}

// The writer for TABLE with the values given, checked against the table's format.
void FillWriter(qtelrec::RecordWriter* w, const Args& a) {
  if (a.positional.size() < 2) Fail("a table name is needed");
  w->SetTable(U16(a.positional[1]).c_str());
  AddValues(w, a);
  // The results of AddInt, AddString and AddBinary are not looked at, so a name or kind that does
  // not fit the table shows up here. Commands that print the encoding call FillWriter first.
  if (w->Validate() != 1) {
    Fail("the record does not match table " + a.positional[1] +
         " (unknown table, a field without a value, or a value of the wrong kind)");
  }
}

// ---- The cache folder, as the module places it ----

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The machine-wide application-data folder, where the module keeps its cache.
std::string CommonDataFolder() {
#if defined(_WIN32)
  wchar_t buffer[MAX_PATH] = {};
  if (FAILED(
          SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer))) {
    Fail("the common application-data folder is unavailable");
  }
  return Utf8(fs::path(std::wstring(buffer)));
#else
  // QTELREC_COMMON_APPDATA names the folder itself, while QTELREC_SYSTEM_ROOT is a root to which
  // /ProgramData is added. An empty variable counts as unset; with neither, the result is
  // /var/lib/qtelrec/ProgramData.
  const char* appdata = getenv("QTELREC_COMMON_APPDATA");
  const char* root = getenv("QTELREC_SYSTEM_ROOT");
  if (appdata != nullptr && *appdata != '\0') return appdata;
  return std::string(root != nullptr && *root != '\0' ? root : "/var/lib/qtelrec") + "/ProgramData";
#endif
}

std::string CacheFolder(const Module& module, const Args& a) {
  auto it = a.options.find("--folder");
  // The final slash matters, as ListCache appends file names directly.
  if (it != a.options.end()) return it->second + (it->second.back() == '/' ? "" : "/");
  // Binary mode keeps each '\r' on Windows, where text mode would turn "\r\n" into '\n' and leave
  // getline nothing to split at.
  std::ifstream control(Path(module.folder() + "qctrl.dat"), std::ios::binary);
  std::string line;
  int product = 0;
  bool common = false;
  // Lines are split at '\r' and a leading '\n' is dropped, so both '\r' and "\r\n" endings work. A
  // product= line counts only while the last section header seen is [common] or [Common]; any
  // other header turns it off.
  while (std::getline(control, line, '\r')) {
    while (!line.empty() && (line[0] == '\n' || line[0] == ' ')) line.erase(0, 1);
    if (!line.empty() && line[0] == '[') common = line == "[common]" || line == "[Common]";
    if (common && line.compare(0, 8, "product=") == 0) product = std::atoi(line.c_str() + 8);
  }
  if (product == 0) Fail("no product in " + module.folder() + "qctrl.dat");
  std::string varnel = CommonDataFolder() + "/Varnel/";
  // The folder is "plx" or "PLX", whichever the module made.
  std::string plx = "plx";
  std::error_code ec;
  // The spelling on disk is used, since a file system may tell letter case apart. If the folder is
  // missing, ec takes the error and the loop does not run, so "plx" stays.
  for (const auto& e : fs::directory_iterator(Path(varnel), ec)) {
    std::string name = Utf8(e.path().filename());
    if (EqualsIgnoringCase(name, "plx")) plx = name;
  }
  // Product 1 has no number: it uses qich/, while product 3 uses qich3/.
  return varnel + plx + "/qich" + (product == 1 ? std::string() : std::to_string(product)) + "/";
}

std::vector<std::string> CacheFiles(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list, not a failure.
  for (const auto& e : fs::directory_iterator(Path(folder), ec)) {
    std::string n = Utf8(e.path().filename());
    if (n.size() > 4 && EqualsIgnoringCase(n.substr(n.size() - 4), ".ich")) names.push_back(n);
  }
  // Directory order is unspecified; sorting makes the lists before and after a send comparable.
  std::sort(names.begin(), names.end());
  return names;
}

void ListCache(Module& module, const Args& a, const char* heading) {
  std::string folder = CacheFolder(module, a);
  auto names = CacheFiles(folder);
  // One decoder serves all files; it is made before the heading is printed, so a failure of Make
  // leaves no half-printed list.
  Held<qtelrec::RecordDecoder> d{
      module.Make<qtelrec::RecordDecoder>(QTELREC_ID_RECORD_DECODER, "RecordDecoder")};
  std::cout << heading << names.size() << " cache file(s) in " << folder << "\n";
  for (const auto& name : names) {
    // With an error_code the calls do not throw, so a file deleted since the folder was read does
    // not end the list.
    std::error_code ec;
    auto size = fs::file_size(Path(folder + name), ec);
    auto age = std::chrono::duration_cast<std::chrono::seconds>(
        fs::file_time_type::clock::now() - fs::last_write_time(Path(folder + name), ec));
    std::string text =
        d->DecodeFile(U16(folder + name).c_str()) == 1 ? U8(d->GetText()) : "(does not decode)";
    std::cout << "  " << name << "  " << size << " bytes, " << age.count() << " s old  " << text
              << "\n";
  }
}

// The standard CRC-32 (reflected, polynomial 0xEDB88320).
uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // Works without a branch: 0 - 1 is all ones and lets the polynomial through, 0 - 0 is zero and
    // leaves only the shift. The lowest bit goes first.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  // The starting value and this inversion cancel for empty input, which gives 0; "123456789" gives
  // 0xCBF43926.
  return ~crc;
}

// The public-information record kept in QTelrecCommon.dat beside the module, its CRC checked
// and its content decoded.
int ShowPublicInfo(Module& m) {
  std::ifstream in(Path(m.folder() + "QTelrecCommon.dat"), std::ios::binary);
  if (!in) Fail("no common data file " + m.folder() + "QTelrecCommon.dat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto value = [&](const std::string& key) {
    // The key has to follow a '\r' and be followed by "=", so publicinfo does not match the line
    // of publicinfocrc. The 2 added below steps over these two characters.
    size_t at = text.find("\r" + key + "=");
    if (at == std::string::npos) return std::string();
    size_t start = at + key.size() + 2;
    // For the last line find gives npos; npos - start is still more than what is left, so substr
    // takes the rest.
    return text.substr(start, text.find('\r', start) - start);
  };
  std::string hex = value("publicinfo"), crc_text = value("publicinfocrc");
  std::string bytes;
  if (hex.empty() || !ParseHex(hex, &bytes)) Fail("no public-information record is stored");
  // The cast works modulo 2 to the 32, so a CRC stored as a signed number can match too: -1
  // becomes 0xFFFFFFFF.
  bool crc_ok = static_cast<uint32_t>(std::strtol(crc_text.c_str(), nullptr, 10)) == Crc32(bytes);
  std::cout << bytes.size() << " bytes: " << hex << "\nCRC-32 "
            << (crc_ok ? "matches" : "does NOT match") << " (stored " << crc_text << ")\n";
  Held<qtelrec::RecordDecoder> d{
      m.Make<qtelrec::RecordDecoder>(QTELREC_ID_RECORD_DECODER, "RecordDecoder")};
  if (d->Decode(bytes.data(), static_cast<int32_t>(bytes.size())) == 1) {
    std::cout << "decoded: " << U8(d->GetText()) << "\n";
  } else {
    std::cout << "not a record of the table formats beside the module\n";
  }
  // Only the CRC decides the status; bytes that do not decode are reported but still return 0 when
  // it matches.
  return crc_ok ? 0 : 1;
}

// ---- Subcommands ----

struct Command {
  const char* name;
  const char* usage;
  const char* summary;
  // Its result is the exit status of the program; a failure may also be thrown with Fail.
  std::function<int(Module&, const Args&)> run;
};

// A reply text on one line: its lines joined by "; ".
std::string OneLine(const std::string& text) {
  std::string out;
  bool pending = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      // A line break is only noted, and only once something has been written; the next character
      // brings the "; ". So "\r\na\r\n\r\nb\r\n" becomes "a; b".
      pending = !out.empty();
      continue;
    }
    if (pending) out += "; ";
    pending = false;
    out.push_back(c);
  }
  return out;
}

// Called with the result of a send already done, so the reply text is read after that send. Turns
// the module's 1 for success into exit status 0.
int Reply(qtelrec::RecordWriter* w, int result, const char* what) {
  std::string reply = OneLine(U8(w->GetReplyText()));
  std::cout << what << (result == 1 ? ": accepted" : ": not delivered") << "\n";
  if (!reply.empty()) std::cout << "reply: " << reply << "\n";
  return result == 1 ? 0 : 1;
}

const std::vector<Command>& Commands() {
  // Built on the first call. main looks names up in it and Usage lists it in this order, so a new
  // command needs only an entry here, unless it takes a new option, which ParseArgs must know.
  static const std::vector<Command> commands = {
      {"save", "save TABLE PAIRS",
       "save a record from name=value&... text, the rest from the defaults",
       [](Module& m, const Args& a) {
         if (a.positional.size() < 3) Fail("save needs TABLE and PAIRS");
         // The signature in the cast is the only one the compiler sees; it must agree with the
         // export, as nothing checks it.
         auto save = reinterpret_cast<int (*)(const char16_t*, const char16_t*)>(
             m.Symbol("SaveTextRecord"));
         if (save == nullptr) Fail("the module has no SaveTextRecord export");
         if (save(U16(a.positional[1]).c_str(), U16(a.positional[2]).c_str()) != 1) {
           Fail("no cache file was written (unknown table, or the cache folder cannot be written)");
         }
         std::cout << "saved a record of table " << a.positional[1] << "\n";
         return 0;
       }},
      {"write",
       "write TABLE [--int N=V] [--string N=V] [--binary N=HEX] [--fields PAIRS] [--unique] "
       "[--count N]",
       "write a record with typed values into the cache (N times: a burst of the same event)",
       [](Module& m, const Args& a) {
         Held<qtelrec::RecordWriter> w{
             m.Make<qtelrec::RecordWriter>(QTELREC_ID_RECORD_WRITER, "RecordWriter")};
         FillWriter(w.object, a);
         long count = 1;
         if (auto it = a.options.find("--count"); it != a.options.end()) {
           char* end = nullptr;
           count = std::strtol(it->second.c_str(), &end, 10);
           // end at the start catches empty or non-numeric text, *end trailing characters. A
           // number too large for long becomes LONG_MAX and fails the upper limit.
           if (end == it->second.c_str() || *end != '\0' || count < 1 || count > 1000000) {
             Fail("--count needs a number from 1 to 1000000");
           }
         }
         // The same filled writer is saved each time, without setting its values again; the first
         // failure stops the burst.
         for (long i = 0; i < count; ++i) {
           if (w->SaveToCache(a.unique ? 1 : 0) != 1) Fail("the cache file could not be written");
         }
         std::cout << "cached " << w->GetEncodedSize() << " bytes: "
                   << Hex(w->GetEncodedData(), static_cast<size_t>(w->GetEncodedSize())) << "\n";
         return 0;
       }},
      {"encode", "encode TABLE [values as for write]", "check a record and print its encoding",
       [](Module& m, const Args& a) {
         Held<qtelrec::RecordWriter> w{
             m.Make<qtelrec::RecordWriter>(QTELREC_ID_RECORD_WRITER, "RecordWriter")};
         FillWriter(w.object, a);
         std::cout << "valid; encoded as " << w->GetEncodedSize() << " bytes: "
                   << Hex(w->GetEncodedData(), static_cast<size_t>(w->GetEncodedSize())) << "\n";
         return 0;
       }},
      {"list", "list [--folder DIR]", "list the cache with each file's decoded text",
       [](Module& m, const Args& a) {
         ListCache(m, a, "");
         return 0;
       }},
      {"decode", "decode FILE", "decode a cache file (a path, or a name in the cache folder)",
       [](Module& m, const Args& a) {
         if (a.positional.size() < 2) Fail("decode needs a file");
         Held<qtelrec::RecordDecoder> d{
             m.Make<qtelrec::RecordDecoder>(QTELREC_ID_RECORD_DECODER, "RecordDecoder")};
         // The name goes to the module as given; looking in the cache folder is left to
         // DecodeFile.
         if (d->DecodeFile(U16(a.positional[1]).c_str()) != 1)
           Fail("cannot read or decode " + a.positional[1]);
         std::cout << U8(d->GetText()) << "\n";
         return 0;
       }},
      {"send", "send [TABLE]",
       "upload the cache (all tables, or one) and show the files before and after",
       [](Module& m, const Args& a) {
         ListCache(m, a, "before: ");
         Held<qtelrec::ReportSender> s{
             m.Make<qtelrec::ReportSender>(QTELREC_ID_REPORT_SENDER, "ReportSender")};
         // Kept in a variable so that the pointer from c_str() stays valid during the call.
         // Without a table SendCached gets null, not an empty string.
         std::u16string table = a.positional.size() > 1 ? U16(a.positional[1]) : std::u16string();
         int result = s->SendCached(a.positional.size() > 1 ? table.c_str() : nullptr);
         std::cout << "SendCached: "
                   << (result == 1 ? "every request accepted" : "a request was refused") << "\n";
         std::string reply = OneLine(U8(s->GetReplyText()));
         if (!reply.empty()) std::cout << "last reply: " << reply << "\n";
         ListCache(m, a, "after: ");
         return result == 1 ? 0 : 1;
       }},
      {"send-file", "send-file NAME", "upload one cache file",
       [](Module& m, const Args& a) {
         if (a.positional.size() < 2) Fail("send-file needs a cache file name");
         Held<qtelrec::ReportSender> s{
             m.Make<qtelrec::ReportSender>(QTELREC_ID_REPORT_SENDER, "ReportSender")};
         int result = s->SendFile(U16(a.positional[1]).c_str());
         std::cout << a.positional[1] << (result == 1 ? ": accepted and deleted" : ": not sent")
                   << "\n";
         return result == 1 ? 0 : 1;
       }},
      {"send-now", "send-now TABLE [values as for write]",
       "send a record at once, without the cache",
       [](Module& m, const Args& a) {
         Held<qtelrec::RecordWriter> w{
             m.Make<qtelrec::RecordWriter>(QTELREC_ID_RECORD_WRITER, "RecordWriter")};
         FillWriter(w.object, a);
         return Reply(w.object, w->SendNow(), "SendNow");
       }},
      {"schedule", "schedule TABLE --period SECONDS [values as for write]",
       "send a record once per period",
       [](Module& m, const Args& a) {
         auto it = a.options.find("--period");
         if (it == a.options.end()) Fail("schedule needs --period SECONDS");
         Held<qtelrec::RecordWriter> w{
             m.Make<qtelrec::RecordWriter>(QTELREC_ID_RECORD_WRITER, "RecordWriter")};
         if (a.positional.size() < 2) Fail("a table name is needed");
         // The steps of FillWriter without Validate, so a record that does not fit its table has
         // only the result of SendOnSchedule to show it.
         w->SetTable(U16(a.positional[1]).c_str());
         AddValues(w.object, a);
         int result = w->SendOnSchedule(std::atoi(it->second.c_str()));
         // 1 with an empty reply is taken as a period that has not run out, which is no error.
         if (result == 1 && U8(w->GetReplyText()).empty()) {
           std::cout << "SendOnSchedule: not due yet\n";
           return 0;
         }
         return Reply(w.object, result, "SendOnSchedule");
       }},
      {"clear", "clear", "delete every file of the cache folder",
       [](Module& m, const Args&) {
         Held<qtelrec::ReportSender> s{
             m.Make<qtelrec::ReportSender>(QTELREC_ID_REPORT_SENDER, "ReportSender")};
         int result = s->ClearCache();
         std::cout << (result == 1 ? "cache cleared\n" : "some files could not be deleted\n");
         return result == 1 ? 0 : 1;
       }},
      {"machine-id", "machine-id", "print a fresh machine identifier",
       [](Module& m, const Args&) {
         Held<qtelrec::PublicInfo> p{
             m.Make<qtelrec::PublicInfo>(QTELREC_ID_PUBLIC_INFO, "PublicInfo")};
         // The zeros end the text for U8 even where GetMachineId writes nothing.
         char16_t id[33] = {};
         p->GetMachineId(id);
         std::cout << U8(id) << "\n";
         return 0;
       }},
      {"public-info", "public-info HEX | public-info show",
       "store the public-information record (products other than 1), or show the stored one",
       [](Module& m, const Args& a) {
         if (a.positional.size() < 2) Fail("public-info needs the record in hexadecimal, or show");
         if (a.positional[1] == "show") return ShowPublicInfo(m);
         std::string bytes;
         if (!ParseHex(a.positional[1], &bytes)) Fail("bad hexadecimal: " + a.positional[1]);
         Held<qtelrec::PublicInfo> p{
             m.Make<qtelrec::PublicInfo>(QTELREC_ID_PUBLIC_INFO, "PublicInfo")};
         if (p->SavePublicInfo(bytes.data(), static_cast<int32_t>(bytes.size())) != 1) {
           Fail("the common data file could not be written");
         }
         std::cout << "stored " << bytes.size() << " bytes of public information\n";
         return 0;
       }},
      {"legacy-queue", "legacy-queue KIND HEX",
       "queue a legacy report (kind 1: 9 bytes; 2 and 3: 8)",
       [](Module& m, const Args& a) {
         if (a.positional.size() < 3)
           Fail("legacy-queue needs KIND and the payload in hexadecimal");
         std::string bytes;
         if (!ParseHex(a.positional[2], &bytes)) Fail("bad hexadecimal: " + a.positional[2]);
         auto queue = reinterpret_cast<int (*)(int32_t, const void*, int32_t)>(
             m.Symbol("LegacyQueueReport"));
         if (queue == nullptr) Fail("the module has no LegacyQueueReport export");
         // A kind that is not a number becomes 0 by atoi; kind and length are left for the module
         // to judge.
         if (queue(std::atoi(a.positional[1].c_str()), bytes.data(),
                   static_cast<int32_t>(bytes.size())) != 1) {
           Fail("not queued (kind 1 takes 9 bytes, kinds 2 and 3 take 8)");
         }
         std::cout << "queued a legacy report of kind " << a.positional[1] << "\n";
         return 0;
       }},
      {"legacy-post", "legacy-post 1 A B C D | legacy-post 2 A B",
       "send a legacy report at once (kind 1 is queued when it cannot be sent)",
       [](Module& m, const Args& a) {
         if (a.positional.size() < 2) Fail("legacy-post needs a kind");
         auto load = reinterpret_cast<int (*)()>(m.Symbol("LegacyLoadIdentity"));
         // Optional: a module without this export is used all the same, and the result is not
         // looked at.
         if (load != nullptr) load();
         // Index 0 is the command and 1 the kind, so the numbers start at 2.
         auto number = [&](size_t i) {
           if (a.positional.size() <= i) Fail("legacy-post: too few numbers");
           return static_cast<uint32_t>(std::strtoul(a.positional[i].c_str(), nullptr, 10));
         };
         int result = 0;
         if (a.positional[1] == "1") {
           auto post = reinterpret_cast<int (*)(uint32_t, uint32_t, uint32_t, uint32_t)>(
               m.Symbol("LegacyPostReport1"));
           result = post(number(2), number(3), number(4), number(5));
         } else if (a.positional[1] == "2") {
           auto post = reinterpret_cast<int (*)(uint32_t, uint32_t)>(m.Symbol("LegacyPostReport2"));
           result = post(number(2), number(3));
         } else {
           Fail("legacy-post takes kind 1 or 2");
         }
         std::cout << "legacy report " << a.positional[1]
                   << (result == 1 ? ": delivered or queued" : ": not delivered") << "\n";
         return result == 1 ? 0 : 1;
       }},
      {"legacy-upload", "legacy-upload [TYPE]", "upload the legacy queue (all files, or one type)",
       [](Module& m, const Args& a) {
         auto upload = reinterpret_cast<int (*)(int32_t, QtTextBuffer*, int32_t*, int32_t*)>(
             m.Symbol("LegacyUploadQueue"));
         // Starts as zeros so that U8 prints an empty server time when the module writes none.
         char16_t text[64] = {};
         QtTextBuffer time{text, 64, 0};
         int32_t sent = 0, failed = 0;
         // -1 stands for no TYPE given, which the usage text describes as all files.
         int type = a.positional.size() > 1 ? std::atoi(a.positional[1].c_str()) : -1;
         if (upload(type, &time, &sent, &failed) != 1) Fail("no client-data folder for the queue");
         std::cout << "sent " << sent << ", failed " << failed << ", server time \"" << U8(text)
                   << "\"\n";
         // A return of 1 from the export is not enough: one failed file already makes the exit
         // status 1.
         return failed == 0 ? 0 : 1;
       }},
      {"survey", "survey [VALUE]", "survey the installed security products and send the result",
       [](Module& m, const Args& a) {
         auto survey = reinterpret_cast<int (*)(uint32_t, int32_t*)>(m.Symbol("LegacyPostSurvey"));
         int32_t time = 0;
         uint32_t value =
             a.positional.size() > 1
                 ? static_cast<uint32_t>(std::strtoul(a.positional[1].c_str(), nullptr, 10))
                 : 0;
         int result = survey(value, &time);
         std::cout << "survey: "
                   << (result == 1 ? "accepted, server time " + std::to_string(time)
                                   : std::string("not delivered"))
                   << "\n";
         return result == 1 ? 0 : 1;
       }},
  };
  return commands;
}

void Usage(std::ostream& out) {
  out << "usage: qtelrec [--module PATH] COMMAND [ARGS]\n\ncommands:\n";
  for (const auto& c : Commands()) out << "  " << c.usage << "\n      " << c.summary << "\n";
  out << "\nThe module is PATH, else libqtelrec.so beside this program (or, for an installed\n"
         "program, in the library folder of its prefix).\n";
}

std::string ProgramFolder() {
#if defined(_WIN32)
  wchar_t buffer[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  // A return equal to the buffer size means that the path was cut.
  if (n == 0 || n >= MAX_PATH) return "./";
  std::string path = Utf8(fs::path(std::wstring(buffer, n)));
#else
  std::error_code ec;
  std::string path = Utf8(fs::read_symlink("/proc/self/exe", ec));
  if (ec) return "./";
#endif
  return path.substr(0, path.find_last_of("/\\") + 1);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Args args = ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
    if (args.positional.empty()) {
      // Asked for, the usage goes to standard output with status 0; a missing command is an error
      // with status 1.
      Usage(args.help ? std::cout : std::cerr);
      return args.help ? 0 : 1;
    }
    for (const auto& c : Commands()) {
      if (args.positional[0] != c.name) continue;
      // Answered before the module is loaded, so help works without one.
      if (args.help) {
        std::cout << "usage: qtelrec " << c.usage << "\n" << c.summary << "\n";
        return 0;
      }
      auto it = args.options.find("--module");
      std::string beside = ProgramFolder() + kModuleFile;
      std::error_code ec;
      if (!fs::exists(Path(beside), ec)) {
        // An installed host: the module lies in the library folder of the same prefix.
        std::string installed = ProgramFolder() + "../" QTELREC_HOST_LIBDIR "/" + kModuleFile;
        // If neither file exists the path beside the program is kept, and the load error names it.
        if (fs::exists(Path(installed), ec)) beside = installed;
      }
      // A --module path is used without a test whether it exists; loading reports that. The module
      // lives until run has returned, so each Held inside a command releases its object before the
      // library is unloaded.
      Module module(it != args.options.end() ? it->second : beside);
      return c.run(module, args);
    }
    Fail("unknown command " + args.positional[0] + " (see qtelrec --help)");
  } catch (const Failure& f) {
    std::cerr << "qtelrec: " << f.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "qtelrec: " << e.what() << "\n";
    return 1;
  }
}
