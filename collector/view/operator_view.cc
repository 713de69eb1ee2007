/*
 * Turns a request path into the page, the charting script or a JSON document built from the
 * store's aggregate queries. Answer serves "/" and "/chart.js" without touching the store; for any
 * other path it pings the store, runs that path's queries and hands a failure to Unavailable. The
 * two endpoints over time build one Range and pass it to both Buckets and Counts, so the arrays
 * they return have equal length and match index by index. Answer is const and changes no member;
 * what it uses was set by the constructor.
 */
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
  // Bucket width in seconds; since and last are both multiples of it.
  int64_t bucket;
  int64_t since;  // the first bucket's start
  int64_t last;   // the bucket of now
};

// Any name but "days" gives the last hour. Both ends are inclusive, hence one step fewer than the
// number of buckets: for now = 7270, last is 7260 and since is 7260 - 59 * 60 = 3720, which makes
// 60 buckets.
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
  // Rounds each point down to its bucket and adds, so points that share a bucket merge: with a
  // width of 60, points at 120 and 150 both count for 120. Points outside the range land in the
  // map but are not read back.
  for (const auto& p : series) by_start[p.start / r.bucket * r.bucket] += p.count;
  json out = json::array();
  for (int64_t t = r.since; t <= r.last; t += r.bucket) {
    auto it = by_start.find(t);
    out.push_back(it == by_start.end() ? 0 : it->second);
  }
  return out;
}

ViewAnswer Json(const json& body, int status = 200) {
  // By default dump throws on a string that is not valid UTF-8; the replace handler writes U+FFFD
  // instead, so one bad stored value does not cost the whole answer.
  return {status, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

// The answer while the store cannot answer: never an empty figure.
ViewAnswer Unavailable(const std::string& why) {
  // The cut counts bytes and may split a UTF-8 character, which the replace handler in Json then
  // absorbs.
  return Json({{"error", "store unavailable: " + why.substr(0, 200)}}, 503);
}

}  // namespace

OperatorView::OperatorView(Reader* store, RefusedHistory refused, std::function<int64_t()> now,
                           const std::string& chart_js)
    : store_(store), refused_(std::move(refused)), now_(std::move(now)) {
  // A missing or unreadable file leaves library_ empty without failing construction; only
  // "/chart.js" is affected, with a 404.
  std::ifstream in(chart_js, std::ios::binary);
  library_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::vector<std::string>& OperatorView::Paths() {
  // An endpoint has to stand both here and as a branch of Answer; nothing in the code ties the two
  // together.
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
  // The store first, then each read: a read that fails answers 503, never an empty figure.
  std::string down = store_->Ping();
  if (!down.empty()) return Unavailable(down);
  if (path == "/api/records" || path == "/api/requests") {
    Range r = RangeOf(param("range"), now_());
    json out = {{"bucket", r.bucket}, {"since", r.since}, {"buckets", Buckets(r)}};
    if (path == "/api/records") {
      auto by_table = store_->RecordsOverTime(r.bucket, r.since);
      if (!by_table.ok()) return Unavailable(by_table.error());
      json tables = json::array();
      for (const auto& [table, series] : *by_table) {
        tables.push_back({{"table", table}, {"counts", Counts(series, r)}});
      }
      out["tables"] = tables;
    } else {
      auto accepted = store_->RequestsOverTime(r.bucket, r.since);
      if (!accepted.ok()) return Unavailable(accepted.error());
      json refusals = json::array();
      // The callback returns plain data with no error state, so only the store's query can lead to
      // a 503 here.
      for (const auto& [why, series] : refused_(r.bucket, r.since)) {
        refusals.push_back({{"reason", why}, {"counts", Counts(series, r)}});
      }
      out["accepted"] = Counts(*accepted, r);
      out["refused"] = refusals;
    }
    return Json(out);
  }
  if (path == "/api/quarantine") {
    auto by_reason = store_->QuarantineByReason();
    if (!by_reason.ok()) return Unavailable(by_reason.error());
    auto newest = store_->NewestQuarantine(20);
    if (!newest.ok()) return Unavailable(newest.error());
    json reasons = json::array(), parts = json::array();
    for (const auto& [why, n] : *by_reason) reasons.push_back({{"reason", why}, {"count", n}});
    for (const auto& e : *newest) {
      // Only the size of the undecoded part is sent, not its content.
      parts.push_back({{"request_id", std::to_string(e.request_id)},
                       {"received_at", e.received_at},
                       {"index", e.index},
                       {"table_id", e.table_id},
                       {"reason", e.reason},
                       {"bytes", e.raw.size()}});
    }
    return Json({{"by_reason", reasons}, {"newest", parts}});
  }
  if (path == "/api/tables") {
    auto counts = store_->CountsByTable();
    if (!counts.ok()) return Unavailable(counts.error());
    json tables = json::array();
    // Only the table names are used; the counts are dropped.
    for (const auto& [table, n] : *counts) tables.push_back(table);
    return Json({{"tables", tables}});
  }
  if (path == "/api/latest") {
    long limit = std::strtol(param("limit").c_str(), nullptr, 10);
    // strtol gives 0 for empty or non-numeric text, so "", "abc", "-5" and "201" all become 20,
    // while "200" is kept.
    if (limit <= 0 || limit > 200) limit = 20;
    auto latest = store_->LatestRecords(param("table"), static_cast<size_t>(limit));
    if (!latest.ok()) return Unavailable(latest.error());
    json rows = json::array();
    for (const auto& r : *latest) {
      json values = json::object();
      // The object is keyed by field name: fields come out sorted by name rather than in the
      // record's order, and a repeated field keeps its last value.
      for (const auto& v : r.values) values[v.field] = v.text;  // numbers as their decimal text
      rows.push_back({{"received_at", r.received_at},
                      {"request_id", std::to_string(r.request_id)},
                      {"values", values}});
    }
    return Json({{"table", param("table")}, {"rows", rows}});
  }
  if (path == "/api/machines") {
    auto machines = store_->MachineCount();
    if (!machines.ok()) return Unavailable(machines.error());
    return Json({{"machines", *machines}});
  }
  // Reached only after a good ping, so an unknown path gets 503 instead while the store is down.
  return {404, "text/plain", "not found\n"};
}

}  // namespace qtelrec::collector
