/*
 * Answers posted legacy reports. The handler gives the body to the intake and returns; the
 * intake's callback later turns the Outcome into the response. A refusing fault skips the intake
 * and answers from the check alone.
 */
#include <ctime>

#include "collector/http/routes.h"
#include "collector/ingest/protocol.h"

namespace qtelrec::collector {

namespace {

HttpResponse ResponseOf(const Outcome& out) {
  HttpResponse res;
  res.log_detail = std::string("stored=") + std::to_string(out.stored) + " quarantined=0";
  if (out.kind != Outcome::Kind::kAccepted) {
    res.reason = out.reason;
    res.log_detail += " refused=\"" + RefusalLogText(out.reason, out.detail) + "\"";
  }
  if (out.kind == Outcome::Kind::kTrouble) {
    res.status = 503;
    res.retry_after = 1;
    res.content_type = "text/plain";
    res.body = "unavailable\n";
    return res;
  }
  // Reached by accepted reports and by refusals other than kTrouble: both keep status 200, and a
  // refusal shows only in the reply text.
  res.body = out.protocol == 2 ? BuildReply(out.reply_text) : out.reply_text;
  res.content_type = out.protocol == 2 ? "application/octet-stream" : "text/plain";
  return res;
}

}  // namespace

void AddLegacyRoute(HttpServer* server, Intake* intake, Fault fault) {
  server->RouteAsync("POST", "/u/", [intake, fault](HttpRequest& req,
                                                     HttpServer::Respond respond) {
    if (fault.kind == Fault::Kind::kRefuse) {
      Outcome out;
      int type = 0;
      // The report's own fault first; a sound one meets the test fault.
      if (CheckLegacyReport(req.body, &type, &out.protocol, &out.reason)) out.reason = Refusal::kFault;
      out.reply_text = RefusedText(out.reason);
      return respond(ResponseOf(out));
    }
    // The callback owns respond: if it is destroyed without being called, the server answers 500.
    intake->Legacy(std::move(req.body), static_cast<int64_t>(std::time(nullptr)),
                   [respond = std::move(respond)](Outcome out) { respond(ResponseOf(out)); });
  });
}

}  // namespace qtelrec::collector
