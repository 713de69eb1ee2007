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
#include "format/format_catalogue.h"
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
  bool verbose = false;  // send: each file as well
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
  kLenientOption = 64,  // --lenient alone
};

// An argument of a command, in the order the command line gives them.
struct Argument {
  const char* name;  // as the help shows it: TABLE, FILE, ...
  const char* help;
  bool required = true;
  bool many = false;  // takes every argument left
};

struct Command {
  const char* name;
  const char* summary;
  std::function<int(Module&, const Args&)> run;
  unsigned options = 0;
  std::vector<Argument> arguments;
};

// Ends a message about a failure that a wrong settings file beside the module can cause.
inline std::string SeeCheck(const std::string& message) { return message + " (see qtelrec check)"; }

// A whole decimal number within [low, high]; a usage error naming `what` otherwise.
long long UsageNumber(const std::string& text, long long low, long long high, const char* what);

// Checks what a command is given against the qfmt.dat beside the module before the module is
// asked: the table of a command that takes values (or send's), and the --int, --string,
// --binary and --fields values and save's text: an unknown table or field, a value of the
// wrong kind, out of its type's range or not a number is a usage error naming the field, its
// type and the range. Nothing is checked with --lenient.
void CheckValues(const Module& module, const Command& command, const Args& args);

// Why the writer's record for the command's table does not validate: the fields without a
// value, named with their types, or what else is wrong.
std::string WhyNotValid(const Module& module, const Args& args);

// The qfmt.dat beside the module, and its tables read with the module's own parser.
std::string FormatsPath(const Module& module);
void LoadFormats(const Module& module, FormatCatalogue* catalogue);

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
