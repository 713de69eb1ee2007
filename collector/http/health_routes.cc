/*
 * Registers the liveness and readiness probes on the server, and separately supplies a fixed list
 * of path strings.
 */
#include "collector/http/routes.h"

namespace qtelrec::collector {

void AddHealthRoutes(HttpServer* server, std::function<Readiness()> ready) {
  // Runs on the connection's own I/O thread, so blocking work added here would stall other
  // connections.
  server->Route(
      "GET", "/healthz",
      [](const HttpRequest&, HttpResponse* res) {
        res->content_type = "text/plain";
        res->body = "ok\n";
      },
      HttpServer::Blocking::kNever);
  // /readyz asks the store and the spool: it may block.
  server->Route("GET", "/readyz", [ready](const HttpRequest&, HttpResponse* res) {
    // Asked afresh for each request; if it throws, Handle answers 500 rather than 503.
    Readiness r = ready();
    res->content_type = "text/plain";
    if (r.ready) {
      res->body = "ready: " + r.reason + "\n";
      return;
    }
    res->status = 503;
    res->retry_after = 1;
    res->reason = Refusal::kNotReady;
    res->body = "not ready: " + r.reason + "\n";
    res->log_detail = "refused=\"" + r.reason + "\"";
  });
}

// Written by hand, not derived from the route table: registering a route adds nothing here.
const std::vector<std::string>& KnownPaths() {
  static const std::vector<std::string> kPaths = {
      "/c/",         "/u/",          "/telrec/qctrl.telrec", "/metrics",        "/healthz",
      "/readyz",     "/",            "/chart.js",            "/api/records",    "/api/requests",
      "/api/quarantine", "/api/tables", "/api/latest",       "/api/machines",
  };
  return kPaths;
}

}  // namespace qtelrec::collector
