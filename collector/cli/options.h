// The command line: each subcommand and its options defined once (CLI11), each option's help
// with its default. Paths are made absolute against the working directory here, so that every
// stage after gets a path that does not depend on where it runs.
#ifndef QTELREC_COLLECTOR_CLI_OPTIONS_H_
#define QTELREC_COLLECTOR_CLI_OPTIONS_H_

#include <string>

#include "collector/app/config.h"

namespace qtelrec::collector {

struct CommandLine {
  enum class Command { kServe, kShow, kDump, kRedecode };
  Command command = Command::kServe;
  ServeConfig serve;      // serve (its store, formats and the rest)
  std::string table;      // show, dump: one table only
  bool json = false;      // dump: one JSON object per line
};

// Parses the arguments. -1 to go on; otherwise the exit status, with what there was to say
// printed: 0 after --help or --version, 2 after a usage error (its reason on standard error).
int ParseCommandLine(int argc, char** argv, CommandLine* out);

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_CLI_OPTIONS_H_
