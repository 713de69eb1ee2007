// The operator's view: a read-only web page of what the collector received (records per table
// over time, requests accepted and refused per reason, the quarantine, the latest records of a
// table, the machines seen), and the JSON endpoints behind it. Every figure is one aggregate
// query of the store; the page never loads all records. Each series covers every bucket of the
// range from its start to now, empty buckets as 0. Identifiers and values are sent as strings
// (a 63-bit id does not survive a JavaScript number). While the store cannot answer, every
// endpoint answers 503 with the reason, and the page says so. Thread-safe; the store and the
// callbacks must be.
#ifndef QTELREC_COLLECTOR_VIEW_OPERATOR_VIEW_H_
#define QTELREC_COLLECTOR_VIEW_OPERATOR_VIEW_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "collector/store/reader.h"

namespace qtelrec::collector {

// Requests refused, per reason, per bucket since a time: kept by the collector in memory (a
// refused request is not stored).
using RefusedHistory = std::function<std::vector<std::pair<std::string, Reader::Series>>(
    int64_t bucket, int64_t since)>;

struct ViewAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

class OperatorView {
 public:
  // `now` gives the current time (UTC seconds); `chart_js` is the charting library's file
  // (Debian's libjs-chart.js), read once.
  OperatorView(Reader* store, RefusedHistory refused, std::function<int64_t()> now,
               const std::string& chart_js);

  // The view's paths: "/", "/chart.js" and the endpoints "/api/...".
  static const std::vector<std::string>& Paths();
  // The answer to GET `path` (one of Paths()); `param` gives a query parameter, decoded.
  ViewAnswer Answer(const std::string& path,
                    const std::function<std::string(const std::string&)>& param) const;

 private:
  Reader* store_;
  RefusedHistory refused_;
  std::function<int64_t()> now_;
  std::string library_;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_VIEW_OPERATOR_VIEW_H_
