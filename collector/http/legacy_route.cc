#include <ctime>

#include "collector/http/routes.h"
#include "collector/ingest/protocol.h"

namespace qtelrec::collector {

void AddLegacyRoute(HttpServer* server, Intake* intake, Fault fault) {
  server->Route("POST", "/u/", [intake, fault](const HttpRequest& req, HttpResponse* res) {
    int protocol = 0;
    Outcome out;
    if (fault.kind == Fault::Kind::kRefuse) {
      int type = 0;
      std::string error;
      bool checked = CheckLegacyReport(req.body, &type, &protocol, &error);
      out.reason = checked ? "refused" : "other";
      out.detail = checked ? "refused" : error;
      out.reply_text = RefusedText(out.detail);
    } else {
      out = intake->Legacy(req.body, static_cast<int64_t>(std::time(nullptr)), &protocol);
    }
    res->log_detail = std::string("stored=") + std::to_string(out.stored) + " quarantined=0";
    if (out.kind != Outcome::Kind::kAccepted) {
      res->reason = out.reason;
      res->log_detail += " refused=\"" + out.detail + "\"";
    }
    if (out.kind == Outcome::Kind::kTrouble) {
      res->status = 503;
      res->retry_after = 1;
      res->content_type = "text/plain";
      res->body = "unavailable\n";
      return;
    }
    res->body = protocol == 2 ? BuildReply(out.reply_text) : out.reply_text;
    res->content_type = protocol == 2 ? "application/octet-stream" : "text/plain";
  });
}

}  // namespace qtelrec::collector
