// qtelrec-collector: the reference collection server and its store. The command line
// (cli/options.h) names a subcommand; "serve" builds the pipeline (app/pipeline.h) from its
// settings and waits for SIGTERM or SIGINT, the others read a store (cli/read_commands.h).
//
// serve checks its settings before it serves: the formats file as the host's check command
// does, the control file readable, both ports bound; only then is the first line printed on
// standard output, "listening on http://ADDR:PORT" (then "operator view on ...", when asked).
// The request log and the collector's own lines ("loaded N tables from FILE", "stopped") go to
// standard error. SIGTERM and SIGINT stop it after the requests in flight are answered
// (exit 0); a setting that does not hold exits 1, a usage error 2.
#include <signal.h>

#include <iostream>
#include <string>
#include <thread>

#include "collector/app/formats.h"
#include "collector/app/pipeline.h"
#include "collector/cli/options.h"
#include "collector/cli/read_commands.h"
#include "collector/observe/request_log.h"
#include "platform/platform.h"

namespace {

using qtelrec::collector::CommandLine;

int Serve(const CommandLine& c) {
  qtelrec::collector::RequestLog log(&std::cerr);
  const qtelrec::collector::ServeConfig& config = c.serve;
  qtelrec::FormatCatalogue catalogue;
  std::string error;
  if (!qtelrec::collector::LoadFormats(config.formats, &catalogue, &error)) {
    std::cerr << "qtelrec-collector: " << error << "\n";
    return 1;
  }
  if (!config.control.empty()) {
    std::string bytes;
    if (qtelrec::platform::Current()->ReadFile(qtelrec::platform::Utf8ToUtf16(config.control),
                                               1u << 20, &bytes) != qtelrec::platform::Status::kOk) {
      std::cerr << "qtelrec-collector: cannot read the control file " << config.control
                << " (a regular file of at most 1 MiB)\n";
      return 1;
    }
  }
  size_t tables = catalogue.tables().size();
  // Blocked before any thread starts, so that only the wait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  qtelrec::collector::Pipeline pipeline(config, std::move(catalogue), &log);
  if (!pipeline.Open(&error)) {
    std::cerr << "qtelrec-collector: " << error << "\n";
    return 1;
  }
  log.Line("loaded " + std::to_string(tables) + " tables from " + config.formats);
  std::cout << "listening on http://" << config.address << ":" << pipeline.port() << std::endl;
  if (config.ui_port >= 0) {
    std::cout << "operator view on http://" << config.ui_address << ":" << pipeline.ui_port()
              << "/" << std::endl;
  }
  std::thread stopper;
  try {
    stopper = std::thread([&pipeline, stop_signals] {
      int signal_number = 0;
      sigwait(&stop_signals, &signal_number);
      pipeline.Stop();
    });
  } catch (const std::system_error& e) {
    std::cerr << "qtelrec-collector: cannot start: " << e.what() << "\n";
    return 1;
  }
  stopper.detach();  // ends with the process
  bool served = pipeline.Run(&error);
  if (!served) std::cerr << "qtelrec-collector: " << error << "\n";
  log.Line("stopped");
  return served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  CommandLine c;
  int status = qtelrec::collector::ParseCommandLine(argc, argv, &c);
  if (status >= 0) return status;
  switch (c.command) {
    case CommandLine::Command::kServe:
      return Serve(c);
    case CommandLine::Command::kShow:
      return qtelrec::collector::Show(c);
    case CommandLine::Command::kDump:
      return qtelrec::collector::Dump(c);
    case CommandLine::Command::kRedecode:
      return qtelrec::collector::Redecode(c);
  }
  return 2;
}
