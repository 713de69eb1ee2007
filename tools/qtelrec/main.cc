// qtelrec: a command-line host that loads the telemetry module at run time, as the suite's
// programs do, and drives its exports and interfaces through the public header. It shares the
// module's own code for text, checksums and the cache folder's place.
//
// The module is found with --module PATH, else beside this program. Every subcommand prints
// what it did; errors are one line on standard error and exit status 1.
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "host.h"
#include "qtelrec/qtelrec.h"

namespace qtelrec::host {
namespace {

namespace fs = std::filesystem;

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

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = [] {
    std::vector<Command> all;
    AddRecordCommands(&all);
    AddInfoCommands(&all);
    AddLegacyCommands(&all);
    AddCheckCommands(&all);
    return all;
  }();
  return commands;
}

void Usage(std::ostream& out) {
  out << "usage: qtelrec [--module PATH] COMMAND [ARGS]\n       qtelrec --version\n\ncommands:\n";
  for (const auto& c : Commands()) out << "  " << c.usage << "\n      " << c.summary << "\n";
  out << "\nThe module is PATH, else " << kModuleFile
      << " beside this program (or, for an installed\nprogram, in the library folder of its "
         "prefix).\n";
}

// The module beside this program, else (an installed host) in the library folder of the same
// prefix.
std::string DefaultModule() {
  std::string beside = ProgramFolder() + kModuleFile;
  std::error_code ec;
  if (fs::exists(fs::u8path(beside), ec)) return beside;
  std::string installed = ProgramFolder() + "../" QTELREC_HOST_LIBDIR "/" + kModuleFile;
  return fs::exists(fs::u8path(installed), ec) ? installed : beside;
}

int Run(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "qtelrec " << QTELREC_VERSION_STRING << "\n";
    return 0;
  }
  Args args = ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (args.positional.empty()) {
    Usage(args.help ? std::cout : std::cerr);
    return args.help ? 0 : 1;
  }
  for (const auto& c : Commands()) {
    if (args.positional[0] != c.name) continue;
    if (args.help) {
      std::cout << "usage: qtelrec " << c.usage << "\n" << c.summary << "\n";
      return 0;
    }
    auto it = args.options.find("--module");
    Module module(it != args.options.end() ? it->second : DefaultModule());
    return c.run(module, args);
  }
  Fail("unknown command " + args.positional[0] + " (see qtelrec --help)");
}

}  // namespace
}  // namespace qtelrec::host

int main(int argc, char** argv) {
  try {
    return qtelrec::host::Run(argc, argv);
  } catch (const qtelrec::host::Failure& f) {
    std::cerr << "qtelrec: " << f.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "qtelrec: " << e.what() << "\n";
    return 1;
  }
}
