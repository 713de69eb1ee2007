// qtelrec: a command-line host that loads the telemetry module at run time, as the suite's
// programs do, and drives its exports and interfaces through the public header. It shares the
// module's own code for text, checksums, the table formats and the cache folder's place.
//
// The module is found with --module PATH, else beside this program. Every subcommand prints
// what it did; errors are one line on standard error: exit status 2 for a usage error (an
// unknown option, a missing or extra argument, a number that is not one, a value that does not
// fit its field, a table, file or folder that is not there), 1 when the module did not do what
// was asked. The help of the program and of each command is CLI11's, with each option's default.
#include <CLI/CLI.hpp>

#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "host.h"
#include "qtelrec/qtelrec.h"

namespace qtelrec::host {
namespace {

namespace fs = std::filesystem;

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

// The module beside this program, else (an installed host) in the library folder of the same
// prefix.
std::string DefaultModule() {
  std::string beside = ProgramFolder() + kModuleFile;
  std::error_code ec;
  if (fs::exists(fs::u8path(beside), ec)) return beside;
  std::string installed = ProgramFolder() + "../" QTELREC_HOST_LIBDIR "/" + kModuleFile;
  return fs::exists(fs::u8path(installed), ec) ? installed : beside;
}

// The values of the repeated value options in the order the command line gave them.
std::vector<std::pair<std::string, std::string>> ValuesInOrder(const CLI::App& sub) {
  std::vector<std::pair<std::string, std::string>> values;
  std::map<const CLI::Option*, size_t> taken;
  for (const CLI::Option* option : sub.parse_order()) {
    std::string name = option->get_name();
    if (name != "--int" && name != "--string" && name != "--binary" && name != "--fields") continue;
    size_t k = taken[option]++;
    if (k < option->results().size()) values.emplace_back(name, option->results()[k]);
  }
  return values;
}

constexpr char kFooter[] =
    "Failures come with the module's reason on standard error (--verbose: every transfer too;\n"
    "QTELREC_LOG=error|info|debug and QTELREC_LOG_STDERR=1 set it for any program). A usage\n"
    "error exits 2, a failure of the module 1. The module is --module PATH, else the one beside\n"
    "this program (or, for an installed program, in the library folder of its prefix).\n"
    "qtelrec COMMAND --help describes a command.";

struct Parsed {
  std::vector<std::string> single;  // one per argument that takes one
  std::vector<std::string> rest;    // the argument that takes every one left
  std::vector<std::string> ints, strings, binaries, fields;
  std::string folder;
  long count = 1, period = 0;
  bool unique = false, lenient = false, summary = false, json = false, quiet = false;
};

int Run(int argc, char** argv) {
  CLI::App app("qtelrec: drives the telemetry module's exports and interfaces", "qtelrec");
  app.footer(kFooter);
  app.get_formatter()->column_width(34);
  std::string module_path;
  app.set_version_flag("--version", std::string("qtelrec ") + QTELREC_VERSION_STRING,
                       "print the version and exit");
  app.add_option("--module", module_path, "the module to load")
      ->type_name("PATH")
      ->default_str("the module beside this program");
  bool verbose = false, json = false, quiet = false;
  app.add_flag("--verbose", verbose,
               "the module's log at level info on standard error, and each file of a send");
  app.add_flag("--json", json,
               "list, decode, send and public-info show print one JSON object per line");
  app.add_flag("--quiet", quiet, "nothing on standard output but what was asked for");
  app.require_subcommand(0, 1);
  app.allow_windows_style_options(false);

  std::vector<Parsed> parsed(Commands().size());
  std::vector<CLI::App*> subs;
  for (size_t i = 0; i < Commands().size(); ++i) {
    const Command& c = Commands()[i];
    Parsed& p = parsed[i];
    CLI::App* sub = app.add_subcommand(c.name, c.summary);
    p.single.resize(c.arguments.size());
    for (size_t k = 0; k < c.arguments.size(); ++k) {
      const Argument& a = c.arguments[k];
      CLI::Option* o = a.many ? sub->add_option(a.name, p.rest, a.help)
                              : sub->add_option(a.name, p.single[k], a.help);
      o->required(a.required);
    }
    if (c.options & kValueOptions) {
      sub->add_option("--int", p.ints, "a number field (bit, byte, short, int, int64)")
          ->type_name("NAME=NUMBER")
          ->allow_extra_args(false);
      sub->add_option("--string", p.strings, "a string field")
          ->type_name("NAME=TEXT")
          ->allow_extra_args(false);
      sub->add_option("--binary", p.binaries, "a binary field, two hexadecimal digits a byte")
          ->type_name("NAME=HEX")
          ->allow_extra_args(false);
      sub->add_option("--fields", p.fields, "values as text, checked against their fields' types")
          ->type_name("'NAME=VALUE&...'")
          ->allow_extra_args(false);
    }
    if (c.options & (kValueOptions | kLenientOption)) {
      sub->add_flag("--lenient", p.lenient,
                    "pass the values to the module's own conversions unchecked");
    }
    if (c.options & kUniqueOption) {
      sub->add_flag("--unique", p.unique, "delete the table's other cached records first");
    }
    if (c.options & kCountOption) {
      sub->add_option("--count", p.count, "how many times to save it (1 to 1000000)")
          ->type_name("N")
          ->check(CLI::Range(1, 1000000).description(""))
          ->capture_default_str();
    }
    if (c.options & kPeriodOption) {
      sub->add_option("--period", p.period, "seconds between two reports (0 to 2147483647)")
          ->type_name("SECONDS")
          ->check(CLI::Range(0L, 2147483647L).description(""))
          ->required();
    }
    if (c.options & kFolderOption) {
      sub->add_option("--folder", p.folder, "the cache folder to look at")
          ->type_name("DIR")
          ->default_str("the product's cache folder");
    }
    if (c.options & kSummaryOption) {
      sub->add_flag("--summary", p.summary, "files, bytes and the oldest age per table");
    }
    sub->add_flag("--json", p.json, "one JSON object per line");
    sub->add_flag("--quiet", p.quiet, "nothing on standard output but what was asked for");
    subs.push_back(sub);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    std::string where = "qtelrec --help";
    for (size_t i = 0; i < subs.size(); ++i) {
      if (subs[i]->parsed()) where = std::string("qtelrec ") + Commands()[i].name + " --help";
    }
    FailUsage(std::string(e.what()) + " (see " + where + ")");
  }
  for (size_t i = 0; i < subs.size(); ++i) {
    if (!subs[i]->parsed()) continue;
    const Command& c = Commands()[i];
    Parsed& p = parsed[i];
    Args args;
    args.positional.push_back(c.name);
    for (size_t k = 0; k < c.arguments.size(); ++k) {
      if (c.arguments[k].many) {
        args.positional.insert(args.positional.end(), p.rest.begin(), p.rest.end());
      } else if (subs[i]->count(c.arguments[k].name) > 0) {
        args.positional.push_back(p.single[k]);
      }
    }
    args.values = ValuesInOrder(*subs[i]);
    args.unique = p.unique;
    args.lenient = p.lenient;
    args.summary = p.summary;
    args.json = json || p.json;
    args.quiet = quiet || p.quiet;
    args.verbose = verbose;
    if ((c.options & kCountOption) && subs[i]->count("--count") > 0) {
      args.options["--count"] = std::to_string(p.count);
    }
    if ((c.options & kPeriodOption) && subs[i]->count("--period") > 0) {
      args.options["--period"] = std::to_string(p.period);
    }
    if ((c.options & kFolderOption) && subs[i]->count("--folder") > 0) {
      args.options["--folder"] = p.folder;
    }
    // The module says why each failure happened on standard error (with --verbose, each
    // transfer as well), unless QTELREC_LOG says otherwise.
    SetEnvironmentDefault("QTELREC_LOG", verbose ? "info" : "error");
    SetEnvironmentDefault("QTELREC_LOG_STDERR", "1");
    Module module(!module_path.empty() ? module_path : DefaultModule());
    CheckValues(module, c, args);
    return c.run(module, args);
  }
  std::cerr << app.help();
  return 2;
}

}  // namespace
}  // namespace qtelrec::host

int main(int argc, char** argv) {
  try {
    return qtelrec::host::Run(argc, argv);
  } catch (const qtelrec::host::Failure& f) {
    std::cerr << "qtelrec: " << f.message << "\n";
    return f.status;
  } catch (const std::exception& e) {
    std::cerr << "qtelrec: " << e.what() << "\n";
    return 1;
  }
}
