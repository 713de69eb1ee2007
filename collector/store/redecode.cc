/*
 * Decodes the quarantine in memory first, then hands the parts that qualify to the store in one
 * move, so a read or decode problem changes nothing stored.
 */
#include "collector/store/redecode.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace qtelrec::collector {

int64_t RedecodeQuarantine(Store* store, const FormatCatalogue& catalogue, std::string* error) {
  auto quarantine = store->Quarantine();
  if (!quarantine.ok()) {
    *error = quarantine.error();
    return -1;
  }
  std::set<uint16_t> tables;
  for (const TableSchema& t : store->Tables()) tables.insert(t.table_id);
  std::vector<RedecodedPart> parts;
  // The rvalue refers into `quarantine`, which outlives the loop, so entries can be moved out.
  for (auto& entry : std::move(quarantine).value()) {
    RedecodedPart part;
    std::string reason;
    if (!SplitRecords(catalogue, entry.raw, &part.records, &reason)) continue;
    // A record may decode and still have no table in the store; one such record keeps its whole
    // part back.
    bool all_known =
        std::all_of(part.records.begin(), part.records.end(),
                    [&](const ReceivedRecord& r) { return tables.count(r.values.table_id) != 0; });
    if (!all_known) continue;
    part.entry = std::move(entry);
    parts.push_back(std::move(part));
  }
  if (parts.empty()) return 0;
  std::string failed = store->MoveFromQuarantine(parts);
  if (!failed.empty()) {
    *error = failed;
    return -1;
  }
  return static_cast<int64_t>(parts.size());
}

}  // namespace qtelrec::collector
