// What the command-line host's files share: the parsed arguments, the command table,
// the holder that releases an interface object, and text helpers.
#ifndef QTELREC_TOOLS_QTELREC_HOST_H_
#define QTELREC_TOOLS_QTELREC_HOST_H_

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "failure.h"
#include "host_system.h"

namespace qtelrec::host {

struct Args {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> values;  // --int a=1 and the like, in order
  std::map<std::string, std::string> options;
  bool unique = false;
  bool help = false;
};

struct Command {
  const char* name;
  const char* usage;
  const char* summary;
  std::function<int(Module&, const Args&)> run;
};

// The commands of each area, in the order the usage lists them.
void AddRecordCommands(std::vector<Command>* commands);
void AddInfoCommands(std::vector<Command>* commands);
void AddLegacyCommands(std::vector<Command>* commands);
void AddCheckCommands(std::vector<Command>* commands);

// Releases an interface object when it goes out of scope.
template <typename T>
struct Held {
  T* object;
  ~Held() { object->Release(); }
  T* operator->() const { return object; }
};

// Text given as UTF-8 on the command line, for the module (strict: an invalid sequence becomes
// U+FFFD), and the module's text for printing.
std::u16string U16(const std::string& text);
std::string U8(const char16_t* text);

std::string Hex(const uint8_t* bytes, size_t n);
// False unless the text is pairs of hexadecimal digits.
bool ParseHex(const std::string& text, std::string* bytes);
// A reply text on one line: its lines joined by "; ".
std::string OneLine(const std::string& text);

}  // namespace qtelrec::host

#endif  // QTELREC_TOOLS_QTELREC_HOST_H_
