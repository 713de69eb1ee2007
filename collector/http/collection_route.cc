#include <ctime>

#include "collector/http/faults.h"
#include "collector/http/routes.h"
#include "collector/ingest/protocol.h"

namespace qtelrec::collector {

namespace {

// The answer to a collection request's outcome.
HttpResponse ResponseOf(const Outcome& out) {
  HttpResponse res;
  res.log_detail = "stored=" + std::to_string(out.stored) +
                   " quarantined=" + std::to_string(out.quarantined);
  if (out.kind == Outcome::Kind::kTrouble) {
    res.status = 503;
    res.retry_after = 1;
    res.content_type = "text/plain";
    res.body = "unavailable\n";
  } else {
    res.body = BuildReply(out.reply_text);
  }
  if (out.kind != Outcome::Kind::kAccepted) {
    res.reason = out.reason;
    res.log_detail += " refused=\"" + RefusalLogText(out.reason, out.detail) + "\"";
  }
  return res;
}

}  // namespace

void AddCollectionRoute(HttpServer* server, Intake* intake, Fault fault) {
  // Decoded on the thread that read it; answered once the spool has it on disk.
  auto handler = [intake](HttpRequest& req, HttpServer::Respond respond) {
    intake->Collect(std::move(req.body), static_cast<int64_t>(std::time(nullptr)),
                    [respond = std::move(respond)](Outcome out) { respond(ResponseOf(out)); });
  };
  server->RouteAsync("POST", "/c/", WithFault(handler, fault));
}

}  // namespace qtelrec::collector
