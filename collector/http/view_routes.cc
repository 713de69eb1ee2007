/*
 * Registers one GET handler per path of the operator view, each passing on its path and a query
 * lookup.
 */
#include "collector/http/routes.h"
#include "collector/view/operator_view.h"

namespace qtelrec::collector {

void AddViewRoutes(HttpServer* server, const OperatorView* view) {
  for (const std::string& path : OperatorView::Paths()) {
    server->Route("GET", path, [view, path](const HttpRequest& req, HttpResponse* res) {
      ViewAnswer answer =
          view->Answer(path, [&req](const std::string& name) { return req.Param(name); });
      res->status = answer.status;
      res->content_type = answer.content_type;
      res->body = std::move(answer.body);
      // The view's 503 is recorded as a store refusal, with a retry after 5 seconds.
      if (answer.status == 503) {
        res->retry_after = 5;
        res->reason = Refusal::kStore;
      }
    });
  }
}

}  // namespace qtelrec::collector
