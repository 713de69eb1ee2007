#include <ctime>

#include "collector/http/faults.h"
#include "collector/http/routes.h"
#include "collector/ingest/protocol.h"

namespace qtelrec::collector {

void AddCollectionRoute(HttpServer* server, Intake* intake, Fault fault) {
  auto handler = [intake](const HttpRequest& req, HttpResponse* res) {
    Outcome out = intake->Collect(req.body, static_cast<int64_t>(std::time(nullptr)));
    res->log_detail = "stored=" + std::to_string(out.stored) +
                      " quarantined=" + std::to_string(out.quarantined);
    if (out.kind == Outcome::Kind::kTrouble) {
      res->status = 503;
      res->retry_after = 1;
      res->content_type = "text/plain";
      res->body = "unavailable\n";
    } else {
      res->body = BuildReply(out.reply_text);
    }
    if (out.kind != Outcome::Kind::kAccepted) {
      res->reason = out.reason;
      res->log_detail += " refused=\"" + out.detail + "\"";
    }
  };
  server->Route("POST", "/c/", WithFault(handler, fault));
}

}  // namespace qtelrec::collector
