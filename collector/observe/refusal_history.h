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

#include "collector/observe/refusal.h"

namespace qtelrec::collector {

class RefusalHistory {
 public:
  using Series = std::vector<std::pair<int64_t, int64_t>>;  // bucket start, count

  // REQUIRES: `reason` is not kNone.
  void Count(Refusal reason, int64_t now);
  // Per reason (by its text), the refusals per bucket of `bucket` seconds since `since`.
  std::vector<std::pair<std::string, Series>> Since(int64_t bucket, int64_t since) const;

 private:
  mutable std::mutex mutex_;
  std::map<int64_t, std::map<Refusal, int64_t>> minutes_;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_OBSERVE_REFUSAL_HISTORY_H_
