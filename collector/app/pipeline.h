// The Pipeline: every stage of "serve" built from its settings and owned here: the metrics,
// the store, the intake, the operator's view, the collection server and the operator's server.
// Open builds them in that order and binds both ports (nothing is served or printed before
// both are bound); Run serves until Stop; the destructor stops them in reverse order, so each
// stage outlives those that use it. Stop may be called from any thread (a signal's).
#ifndef QTELREC_COLLECTOR_APP_PIPELINE_H_
#define QTELREC_COLLECTOR_APP_PIPELINE_H_

#include <memory>
#include <string>

#include "collector/app/config.h"
#include "format/format_catalogue.h"

namespace qtelrec::collector {

class RequestLog;

class Pipeline {
 public:
  // REQUIRES: `catalogue` checked; `log` outlives the pipeline.
  Pipeline(ServeConfig config, FormatCatalogue catalogue, RequestLog* log);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Opens and prepares the store and binds the ports. False with the reason.
  bool Open(std::string* error);
  // The ports bound (0 for the operator's when it is off).
  int port() const;
  int ui_port() const;
  // Serves until Stop; the requests in flight are answered first. False when a server could
  // not run.
  bool Run(std::string* error);
  void Stop();

 private:
  struct Stages;
  std::unique_ptr<Stages> stages_;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_APP_PIPELINE_H_
