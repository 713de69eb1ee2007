/*
 * Serves the control file as a zip, built anew for each GET, so an edited file is picked up
 * without a restart.
 */
#include "collector/http/archive_writer.h"
#include "collector/http/routes.h"

namespace qtelrec::collector {

void AddControlRoute(HttpServer* server, const std::string& control_path) {
  // The path is captured by copy because the handler outlives this call's reference.
  server->Route("GET", "/telrec/qctrl.telrec",
                [control_path](const HttpRequest&, HttpResponse* res) {
                  std::string archive;
                  // An unset path and a file that cannot be zipped get the same 404.
                  if (control_path.empty() ||
                      !ZipOneFile(control_path, "qnetctrl.dat", &archive)) {
                    res->status = 404;
                    res->content_type = "text/plain";
                    res->body = "no control file\n";
                    res->reason = Refusal::kNoControlFile;
                    res->log_detail =
                        std::string("refused=\"") + RefusalText(res->reason) + "\"";
                    return;
                  }
                  res->content_type = "application/zip";
                  res->body = std::move(archive);
                });
}

}  // namespace qtelrec::collector
