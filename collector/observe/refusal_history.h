// Requests refused per reason per minute, for the operator's view (a refused request is not
// stored, so only the collector knows of it). A week is kept; the reasons are a closed set, so
// memory is bounded. Thread-safe.
#ifndef QTELREC_COLLECTOR_OBSERVE_REFUSAL_HISTORY_H_
#define QTELREC_COLLECTOR_OBSERVE_REFUSAL_HISTORY_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qtelrec::collector {

class RefusalHistory {
 public:
  using Series = std::vector<std::pair<int64_t, int64_t>>;  // bucket start, count
  // `reasons`: the values a reason may take; any other counts as "other".
  explicit RefusalHistory(std::vector<std::string> reasons) : reasons_(std::move(reasons)) {}

  void Count(const std::string& reason, int64_t now);
  // Per reason, the refusals per bucket of `bucket` seconds since `since`.
  std::vector<std::pair<std::string, Series>> Since(int64_t bucket, int64_t since) const;

 private:
  const std::vector<std::string> reasons_;
  mutable std::mutex mutex_;
  std::map<int64_t, std::map<std::string, int64_t>> minutes_;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_OBSERVE_REFUSAL_HISTORY_H_
