// The operator's view: a read-only web page of what the collector received (records per table
// over time, requests accepted and refused per reason, the quarantine, the latest records of a
// table, the machines seen), with the JSON endpoints behind it. Every figure is one aggregate
// query of the store; the page never loads all records. It is served on a port of its own.
#ifndef QTELREC_COLLECTOR_VIEW_OPERATOR_VIEW_H_
#define QTELREC_COLLECTOR_VIEW_OPERATOR_VIEW_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "collector/http/http_server.h"
#include "collector/store/store.h"

namespace qtelrec::collector {

// Requests refused, per reason, per bucket since a time: kept by the server in memory (a
// refused request is not stored).
using RefusedHistory = std::function<std::vector<std::pair<std::string, Store::Series>>(
    int64_t bucket, int64_t since)>;

// Adds the page ("/"), the charting library ("/chart.js", Debian's libjs-chart.js, read from
// `chart_js`) and the endpoints ("/api/...") to `server`. `now` gives the current time.
void AddOperatorView(HttpServer* server, Store* store, RefusedHistory refused,
                     std::function<int64_t()> now, const std::string& chart_js);

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_VIEW_OPERATOR_VIEW_H_
