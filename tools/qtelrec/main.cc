// qtelrec: a command-line host that loads the telemetry module at run time, as the suite's
// programs do, and drives its exports and interfaces through the public header. It shares the
// module's own code for text, checksums and the cache folder's place.
//
// The module is found with --module PATH, else beside this program. Every subcommand prints
// what it did; errors are one line on standard error: exit status 2 for a usage error (an
// unknown option, a number that is not one, a value that does not fit its field), 1 when the
// module did not do what was asked.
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

void Usage(std::ostream& out) {
  out << "usage: qtelrec [--module PATH] [--verbose] [--json] [--quiet] COMMAND [ARGS]\n"
         "       qtelrec --version\n\n"
         "--json: list, decode, send and public-info show print one JSON object per line;\n"
         "--quiet: nothing on\n"
         "standard output but errors.\n"
         "Failures come with the module's reason on standard error (--verbose: every transfer\n"
         "too; QTELREC_LOG=error|info|debug and QTELREC_LOG_STDERR=1 set it for any program).\n\n"
         "commands:\n";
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

int Run(int argc, char** argv) {
  CLI::App app("qtelrec: drives the telemetry module's exports and interfaces", "qtelrec");
  app.set_help_flag();  // the usage below, not the parser's
  bool help = false;
  std::string module_path;
  app.add_flag("-h,--help", help);
  app.add_flag_callback("--version", [] {
    std::cout << "qtelrec " << QTELREC_VERSION_STRING << "\n";
    throw CLI::Success();
  });
  app.add_option("--module", module_path);
  bool verbose = false, json = false, quiet = false;
  app.add_flag("--verbose", verbose);
  app.add_flag("--json", json);
  app.add_flag("--quiet", quiet);
  app.require_subcommand(0, 1);
  app.allow_windows_style_options(false);

  struct Parsed {
    std::vector<std::string> arguments;
    std::vector<std::string> ints, strings, binaries, fields;
    std::string folder;
    long count = 1, period = 0;
    bool unique = false, lenient = false, help = false, summary = false, json = false,
         quiet = false;
  };
  std::vector<Parsed> parsed(Commands().size());
  std::vector<CLI::App*> subs;
  for (size_t i = 0; i < Commands().size(); ++i) {
    const Command& c = Commands()[i];
    Parsed& p = parsed[i];
    CLI::App* sub = app.add_subcommand(c.name, c.summary);
    sub->set_help_flag();
    sub->add_flag("-h,--help", p.help);
    sub->add_option("arguments", p.arguments);
    if (c.options & kValueOptions) {
      sub->add_option("--int", p.ints)->allow_extra_args(false);
      sub->add_option("--string", p.strings)->allow_extra_args(false);
      sub->add_option("--binary", p.binaries)->allow_extra_args(false);
      sub->add_option("--fields", p.fields)->allow_extra_args(false);
      sub->add_flag("--lenient", p.lenient);
    }
    if (c.options & kUniqueOption) sub->add_flag("--unique", p.unique);
    if (c.options & kCountOption)
      sub->add_option("--count", p.count)->check(CLI::Range(1, 1000000));
    if (c.options & kPeriodOption) {
      sub->add_option("--period", p.period)->check(CLI::Range(0L, 2147483647L))->required();
    }
    if (c.options & kFolderOption) sub->add_option("--folder", p.folder);
    if (c.options & kSummaryOption) sub->add_flag("--summary", p.summary);
    sub->add_flag("--json", p.json);
    sub->add_flag("--quiet", p.quiet);
    subs.push_back(sub);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success&) {
    return 0;
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    for (size_t i = 0; i < subs.size(); ++i) {
      if (parsed[i].help && subs[i]->parsed()) {
        std::cout << "usage: qtelrec " << Commands()[i].usage << "\n"
                  << Commands()[i].summary << "\n";
        return 0;
      }
    }
    FailUsage(what + " (see qtelrec --help)");
  }
  for (size_t i = 0; i < subs.size(); ++i) {
    if (!subs[i]->parsed()) continue;
    const Command& c = Commands()[i];
    Parsed& p = parsed[i];
    if (p.help) {
      std::cout << "usage: qtelrec " << c.usage << "\n" << c.summary << "\n";
      return 0;
    }
    Args args;
    args.positional.push_back(c.name);
    args.positional.insert(args.positional.end(), p.arguments.begin(), p.arguments.end());
    args.values = ValuesInOrder(*subs[i]);
    args.unique = p.unique;
    args.lenient = p.lenient;
    args.summary = p.summary;
    args.json = json || p.json;
    args.quiet = quiet || p.quiet;
    if ((c.options & kCountOption) && subs[i]->count("--count") > 0) {
      args.options["--count"] = std::to_string(p.count);
    }
    if ((c.options & kPeriodOption) && subs[i]->count("--period") > 0) {
      args.options["--period"] = std::to_string(p.period);
    }
    if (!p.folder.empty()) args.options["--folder"] = p.folder;
    // The module says why each failure happened on standard error (with --verbose, each
    // transfer as well), unless QTELREC_LOG says otherwise.
    SetEnvironmentDefault("QTELREC_LOG", verbose ? "info" : "error");
    SetEnvironmentDefault("QTELREC_LOG_STDERR", "1");
    Module module(!module_path.empty() ? module_path : DefaultModule());
    CheckValues(module, args);
    return c.run(module, args);
  }
  Usage(help ? std::cout : std::cerr);
  return help ? 0 : 2;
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
