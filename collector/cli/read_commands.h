// The commands that read a store: show (for people), dump (for programs) and redecode (the
// quarantine decoded again with the formats file given). show and dump open an existing store
// only, never make one. Each returns the exit status.
#ifndef QTELREC_COLLECTOR_CLI_READ_COMMANDS_H_
#define QTELREC_COLLECTOR_CLI_READ_COMMANDS_H_

#include "collector/cli/options.h"

namespace qtelrec::collector {

int Show(const CommandLine& c);
int Dump(const CommandLine& c);
int Redecode(const CommandLine& c);

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_CLI_READ_COMMANDS_H_
