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
  std::vector<std::string> positional;  // the command's name, then its arguments
  std::vector<std::pair<std::string, std::string>> values;  // --int a=1 and the like, in order
  std::map<std::string, std::string> options;               // --folder, --period, --count
  bool unique = false;
  bool lenient = false;  // values go to the module's own conversions unchecked
  bool json = false;     // output for programs: one JSON object per line
  bool quiet = false;    // nothing on standard output but what was asked for
  bool summary = false;  // list: counts per table
};

// Standard output, or nowhere with --quiet.
std::ostream& Out(const Args& args);

// The options a command takes beside its arguments.
enum CommandOptions : unsigned {
  kValueOptions = 1,  // --int, --string, --binary, --fields, --lenient
  kUniqueOption = 2,
  kCountOption = 4,
  kPeriodOption = 8,
  kFolderOption = 16,
  kSummaryOption = 32,
};

struct Command {
  const char* name;
  const char* usage;
  const char* summary;
  std::function<int(Module&, const Args&)> run;
  unsigned options = 0;
};

// Checks the --int, --string, --binary and --fields values against the table's format in the
// qfmt.dat beside the module: an unknown field, a value of the wrong kind, out of its type's
// range or not a number is a usage error naming the field, its type and the range. Nothing is
// checked with --lenient.
void CheckValues(const Module& module, const Args& args);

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
