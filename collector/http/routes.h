// The collector's routes, one file each, added to a server. Each handler reads its request,
// asks the stage behind it and writes the answer; none keeps state of its own.
#ifndef QTELREC_COLLECTOR_HTTP_ROUTES_H_
#define QTELREC_COLLECTOR_HTTP_ROUTES_H_

#include <functional>
#include <string>

#include "collector/http/faults.h"
#include "collector/http/http_server.h"
#include "collector/ingest/intake.h"
#include "collector/observe/metrics.h"

namespace qtelrec::collector {

// POST /c/: a collection request, answered with the module's reply (faults applied).
void AddCollectionRoute(HttpServer* server, Intake* intake, Fault fault);
// POST /u/: a legacy report; a survey report (protocol 2) is answered behind the reply header.
void AddLegacyRoute(HttpServer* server, Intake* intake, Fault fault);
// GET /telrec/qctrl.telrec: a zip archive holding the control file (read at each request).
void AddControlRoute(HttpServer* server, const std::string& control_path);
// GET /metrics.
void AddMetricsRoute(HttpServer* server, const MetricsRegistry* metrics);

// Whether the collector can take requests now, and the state of what it needs.
struct Readiness {
  bool ready = false;
  std::string reason;
};
// GET /healthz (the process answers: 200) and GET /readyz (200 when `ready` says so, else 503;
// the text tells the state either way).
void AddHealthRoutes(HttpServer* server, std::function<Readiness()> ready);

class OperatorView;
// GET of the operator's view's paths: the page, the charting library, the JSON endpoints.
void AddViewRoutes(HttpServer* server, const OperatorView* view);

// The routes' paths, for the closed label set of /metrics.
const std::vector<std::string>& KnownPaths();

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_HTTP_ROUTES_H_
