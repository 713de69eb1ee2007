/*
 * Counts refusals in a map of minutes, each with a count per reason: Count adds and prunes, Since
 * regroups the minutes into wider buckets, both under mutex_.
 */
#include "collector/observe/refusal_history.h"

namespace qtelrec::collector {

void RefusalHistory::Count(Refusal reason, int64_t now) {
  int64_t minute = now / 60 * 60;
  std::lock_guard<std::mutex> lock(mutex_);
  ++minutes_[minute][reason];
  // The map is sorted by minute, so the oldest go first, until none is more than eight days before
  // this one.
  while (!minutes_.empty() && minutes_.begin()->first < minute - 8 * 86400) {
    minutes_.erase(minutes_.begin());
  }
}

std::vector<std::pair<std::string, RefusalHistory::Series>> RefusalHistory::Since(
    int64_t bucket, int64_t since) const {
  std::map<std::string, std::map<int64_t, int64_t>> by_reason;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = minutes_.lower_bound(since); it != minutes_.end(); ++it) {
      for (const auto& [reason, n] : it->second) {
        // With `bucket` 3600, the minute 7260 counts under 7200; `bucket` must not be 0.
        by_reason[RefusalText(reason)][it->first / bucket * bucket] += n;
      }
    }
  }
  std::vector<std::pair<std::string, Series>> out;
  for (const auto& [reason, points] : by_reason) {
    out.emplace_back(reason, Series(points.begin(), points.end()));
  }
  return out;
}

}  // namespace qtelrec::collector
