#include "collector/view/operator_view.h"

#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "collector/view/page.h"

namespace qtelrec::collector {

namespace {

using nlohmann::json;

// The range asked: per minute over the last hour, or per hour over the last seven days.
struct Range {
  int64_t bucket;
  int64_t since;  // the first bucket's start
  int64_t last;   // the bucket of now
};

Range RangeOf(const std::string& name, int64_t now) {
  bool days = name == "days";
  Range r;
  r.bucket = days ? 3600 : 60;
  r.last = now / r.bucket * r.bucket;
  r.since = r.last - (days ? 7 * 24 - 1 : 59) * r.bucket;
  return r;
}

// Every bucket's start, from the range's first to now.
json Buckets(const Range& r) {
  json out = json::array();
  for (int64_t t = r.since; t <= r.last; t += r.bucket) out.push_back(t);
  return out;
}

// The count of every bucket of the range, 0 where the series has none.
json Counts(const Reader::Series& series, const Range& r) {
  std::map<int64_t, int64_t> by_start;
  for (const auto& p : series) by_start[p.start / r.bucket * r.bucket] += p.count;
  json out = json::array();
  for (int64_t t = r.since; t <= r.last; t += r.bucket) {
    auto it = by_start.find(t);
    out.push_back(it == by_start.end() ? 0 : it->second);
  }
  return out;
}

ViewAnswer Json(const json& body, int status = 200) {
  return {status, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

}  // namespace

OperatorView::OperatorView(Reader* store, RefusedHistory refused, std::function<int64_t()> now,
                           const std::string& chart_js)
    : store_(store), refused_(std::move(refused)), now_(std::move(now)) {
  std::ifstream in(chart_js, std::ios::binary);
  library_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::vector<std::string>& OperatorView::Paths() {
  static const std::vector<std::string> kPaths = {
      "/",           "/chart.js",  "/api/records", "/api/requests",
      "/api/quarantine", "/api/tables", "/api/latest", "/api/machines"};
  return kPaths;
}

ViewAnswer OperatorView::Answer(const std::string& path,
                                const std::function<std::string(const std::string&)>& param) const {
  if (path == "/") return {200, "text/html; charset=utf-8", std::string(kOperatorPage)};
  if (path == "/chart.js") {
    if (library_.empty()) return {404, "text/plain", "no charting library (libjs-chart.js)\n"};
    return {200, "application/javascript", library_};
  }
  // The store first: an empty answer from a store that cannot answer is not an empty store.
  std::string reason;
  if (!store_->Ping(&reason)) {
    return Json({{"error", "store unavailable: " + reason.substr(0, 200)}}, 503);
  }
  if (path == "/api/records" || path == "/api/requests") {
    Range r = RangeOf(param("range"), now_());
    json out = {{"bucket", r.bucket}, {"since", r.since}, {"buckets", Buckets(r)}};
    if (path == "/api/records") {
      json tables = json::array();
      for (const auto& [table, series] : store_->RecordsOverTime(r.bucket, r.since)) {
        tables.push_back({{"table", table}, {"counts", Counts(series, r)}});
      }
      out["tables"] = tables;
    } else {
      json refusals = json::array();
      for (const auto& [why, series] : refused_(r.bucket, r.since)) {
        refusals.push_back({{"reason", why}, {"counts", Counts(series, r)}});
      }
      out["accepted"] = Counts(store_->RequestsOverTime(r.bucket, r.since), r);
      out["refused"] = refusals;
    }
    return Json(out);
  }
  if (path == "/api/quarantine") {
    json reasons = json::array(), newest = json::array();
    for (const auto& [why, n] : store_->QuarantineByReason()) {
      reasons.push_back({{"reason", why}, {"count", n}});
    }
    for (const auto& e : store_->NewestQuarantine(20)) {
      newest.push_back({{"request_id", std::to_string(e.request_id)},
                        {"received_at", e.received_at},
                        {"index", e.index},
                        {"table_id", e.table_id},
                        {"reason", e.reason},
                        {"bytes", e.raw.size()}});
    }
    return Json({{"by_reason", reasons}, {"newest", newest}});
  }
  if (path == "/api/tables") {
    json tables = json::array();
    for (const auto& [table, n] : store_->CountsByTable()) tables.push_back(table);
    return Json({{"tables", tables}});
  }
  if (path == "/api/latest") {
    long limit = std::strtol(param("limit").c_str(), nullptr, 10);
    if (limit <= 0 || limit > 200) limit = 20;
    json rows = json::array();
    for (const auto& r : store_->LatestRecords(param("table"), static_cast<size_t>(limit))) {
      json values = json::object();
      for (const auto& v : r.values) values[v.field] = v.text;  // numbers as their decimal text
      rows.push_back({{"received_at", r.received_at},
                      {"request_id", std::to_string(r.request_id)},
                      {"values", values}});
    }
    return Json({{"table", param("table")}, {"rows", rows}});
  }
  if (path == "/api/machines") return Json({{"machines", store_->MachineCount()}});
  return {404, "text/plain", "not found\n"};
}

}  // namespace qtelrec::collector
