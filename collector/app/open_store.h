// The store that the settings name: ClickHouse when a URL is given, else the SQLite file.
#ifndef QTELREC_COLLECTOR_APP_OPEN_STORE_H_
#define QTELREC_COLLECTOR_APP_OPEN_STORE_H_

#include <memory>

#include "collector/app/config.h"
#include "collector/store/clickhouse/clickhouse_store.h"
#include "collector/store/sqlite/sqlite_store.h"

namespace qtelrec::collector {

inline std::unique_ptr<Store> OpenStore(const StoreConfig& c, Store::Mode mode) {
  if (!c.clickhouse.empty()) {
    return std::make_unique<ClickHouseStore>(c.clickhouse, c.database, mode, c.cluster);
  }
  return std::make_unique<SqliteStore>(c.db, mode);
}

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_APP_OPEN_STORE_H_
