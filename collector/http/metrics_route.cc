/*
 * Renders the registry's text anew for each GET of /metrics, so the registry must outlive the
 * server's handlers.
 */
#include "collector/http/routes.h"

namespace qtelrec::collector {

void AddMetricsRoute(HttpServer* server, const MetricsRegistry* metrics) {
  server->Route("GET", "/metrics", [metrics](const HttpRequest&, HttpResponse* res) {
    res->content_type = "text/plain; version=0.0.4; charset=utf-8";
    res->body = metrics->Text();
  });
}

}  // namespace qtelrec::collector
