/*
 * Runs the commands that print or repair what a store holds. Show and Dump open an existing store
 * through OpenToRead and fetch everything they need before printing, so a failed read ends in an
 * error message and status 1 with no partial listing. Redecode instead loads the formats, prepares
 * the store with them, and then retries the quarantine. Reads go through Got, which writes the
 * failure under the store's name.
 */
#include "collector/cli/read_commands.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collector/app/formats.h"
#include "collector/app/open_store.h"
#include "collector/store/redecode.h"
#include "collector/store/schema.h"

namespace qtelrec::collector {

namespace {

// A read's value in `out`; false, the store's failure written, when the read failed (a store
// that cannot be read is never shown as an empty one).
template <typename T>
bool Got(ReadResult<T> read, const CommandLine& c, T* out) {
  // On failure `out` is left untouched and the message is already written, so callers only have to
  // return.
  if (!read.ok()) {
    std::cerr << "qtelrec-collector: " << c.serve.store.Name() << ": " << read.error() << "\n";
    return false;
  }
  *out = std::move(read).value();
  return true;
}

// Opens the store to read; null, the reason written, when it cannot be read. With a table
// named, only a store that has it.
std::unique_ptr<Store> OpenToRead(const CommandLine& c) {
  std::unique_ptr<Store> store = OpenStore(c.serve.store, Store::Mode::kExisting);
  if (!store->ok()) {
    std::cerr << "qtelrec-collector: " << c.serve.store.Name() << ": " << store->error() << "\n";
    return nullptr;
  }
  if (c.table.empty()) return store;
  // Without this check a mistyped table name would look like a table with no records. The name
  // must match one of the counted tables exactly.
  Reader::Counts counts;
  if (!Got(store->CountsByTable(), c, &counts)) return nullptr;
  for (const auto& [name, n] : counts) {
    if (name == c.table) return store;
  }
  std::cerr << "qtelrec-collector: no table \"" << c.table << "\" in " << c.serve.store.Name()
            << "\n";
  return nullptr;
}

}  // namespace

int Show(const CommandLine& c) {
  std::unique_ptr<Store> store = OpenToRead(c);
  if (store == nullptr) return 1;
  // Every read before anything is written: a failed one shows nothing but the failure.
  Reader::Counts counts;
  std::vector<QuarantineEntry> quarantine;
  std::vector<std::string> legacy;
  std::vector<StoredRecord> records;
  // The chain stops at the first failed read, so only one failure is reported. The table name is
  // passed to Records alone; the counts, quarantine and legacy lines are for the whole store.
  if (!Got(store->CountsByTable(), c, &counts) || !Got(store->Quarantine(), c, &quarantine) ||
      !Got(store->LegacySummaries(), c, &legacy) || !Got(store->Records(c.table), c, &records)) {
    return 1;
  }
  int64_t total = 0;
  for (const auto& [table, n] : counts) total += n;
  std::cout << total << " record(s) stored";
  if (!counts.empty()) {
    std::cout << ":";
    for (const auto& [table, n] : counts) std::cout << " " << table << " " << n;
  }
  std::cout << "\n";
  if (!quarantine.empty()) std::cout << quarantine.size() << " part(s) in quarantine\n";
  for (const auto& e : quarantine) {
    std::cout << "quarantined: request " << e.request_id << ", record " << e.index << ", table "
              << e.table_id << ": " << e.reason << " (" << e.raw.size() << " bytes)\n";
  }
  for (const auto& summary : legacy) std::cout << "legacy " << summary << "\n";
  // Each table's rows under a header of its columns, newest first.
  std::map<std::string, std::vector<StoredRecord>> by_table;
  // The map sorts the tables by name, while appending keeps each table's rows in the order Records
  // gave them. The records are moved out here, so `records` must not be used afterwards.
  for (auto& r : records) by_table[r.table_name].push_back(std::move(r));
  for (const auto& [table, rows] : by_table) {
    // The columns are the union of the fields in the rows, in order of first appearance, because
    // rows of one table may carry different fields: rows with a, b and then b, c give columns a,
    // b, c.
    std::vector<std::string> fields;
    for (const auto& r : rows) {
      for (const auto& v : r.values) {
        if (std::find(fields.begin(), fields.end(), v.field) == fields.end()) {
          fields.push_back(v.field);
        }
      }
    }
    // Columns as wide as their widest cell.
    std::vector<std::vector<std::string>> cells;
    // The header is row 0, so it is measured and printed like the others. Every row has these two
    // cells plus one per field, which lets `width` be sized from the first row.
    cells.push_back({"received (UTC)", "request"});
    cells.back().insert(cells.back().end(), fields.begin(), fields.end());
    for (const auto& r : rows) {
      char when[32];
      // received_at counts seconds since 1970 and is shown in UTC, so the output does not depend
      // on the machine's time zone.
      std::time_t t = static_cast<std::time_t>(r.received_at);
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
      std::vector<std::string> line = {when, std::to_string(r.request_id)};
      for (const auto& f : fields) {
        auto v = std::find_if(r.values.begin(), r.values.end(),
                              [&](const auto& value) { return value.field == f; });
        // A dash marks a field this row lacks, which keeps later cells under their own headers.
        line.push_back(v == r.values.end() ? std::string("-") : v->text);
      }
      cells.push_back(std::move(line));
    }
    std::vector<size_t> width(cells.front().size(), 0);
    for (const auto& line : cells) {
      for (size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
    }
    std::cout << "\n" << table << " (" << rows.size() << " record(s))\n";
    for (const auto& line : cells) {
      std::cout << " ";
      for (size_t i = 0; i < line.size(); ++i) {
        // The subtraction cannot wrap, as width[i] is the maximum over these same rows. Under
        // "request" (7 wide), the id 42 gets 5 spaces of padding.
        std::cout << " " << line[i] << std::string(width[i] - line[i].size(), ' ');
      }
      std::cout << "\n";
    }
  }
  return 0;
}

int Redecode(const CommandLine& c) {
  FormatCatalogue catalogue;
  std::string error;
  if (!LoadFormats(c.serve.formats, &catalogue, &error)) {
    std::cerr << "qtelrec-collector: " << error << "\n";
    return 1;
  }
  std::unique_ptr<Store> opened = OpenStore(c.serve.store, Store::Mode::kCreate);
  Store& store = *opened;
  std::string why;
  // Starts at -1 so that a store that fails to open or prepare takes the same error path as a
  // failed redecode; 0 is a success that moved nothing.
  int64_t moved = -1;
  // Prepare is skipped when the store did not open, and the quarantine is retried only after the
  // store has been prepared for this catalogue.
  if (!store.ok() || !store.Prepare(catalogue)) {
    why = store.error();
  } else {
    moved = RedecodeQuarantine(&store, catalogue, &why);
  }
  if (moved < 0) {
    std::cerr << "qtelrec-collector: " << c.serve.store.Name() << ": " << why << "\n";
    return 1;
  }
  // Read again after the move, so the count covers only the parts still in quarantine.
  std::vector<QuarantineEntry> left;
  if (!Got(store.Quarantine(), c, &left)) return 1;
  std::cout << moved << " quarantined part(s) decoded and stored; " << left.size() << " left\n";
  return 0;
}

int Dump(const CommandLine& c) {
  std::unique_ptr<Store> store = OpenToRead(c);
  std::vector<StoredRecord> records;
  // The null test must come first, since the read goes through the pointer.
  if (store == nullptr || !Got(store->Records(c.table), c, &records)) return 1;
  for (const auto& r : records) {
    if (c.json) {
      // One object per line: the record's place, its table, its typed values, its bytes.
      nlohmann::json values = nlohmann::json::object();
      // `values` starts as an object, so a record without values prints {} and not null. A value
      // marked as a number becomes a JSON integer (17, not "17"); the rest stay strings.
      for (const auto& v : r.values) {
        values[v.field] = v.number ? nlohmann::json(std::stoll(v.text)) : nlohmann::json(v.text);
      }
      nlohmann::json line = {{"id", r.id},
                             {"request_id", r.request_id},
                             {"table", r.table_name},
                             {"table_id", r.table_id},
                             {"received_at", r.received_at},
                             {"values", values},
                             {"raw", HexOf(r.raw)}};
      // Text that is not UTF-8 is written with replacement characters, never refused.
      std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      continue;
    }
    // The name, the text and the raw bytes are written in hexadecimal, so a tab or newline inside
    // them cannot split a column or a line.
    std::cout << r.id << "\t" << r.request_id << "\t" << r.table_id << "\t" << r.received_at << "\t"
              << HexOf(r.table_name) << "\t"
              << HexOf(r.decoded) << "\t" << HexOf(r.raw)
              << "\n";
  }
  return 0;
}

}  // namespace qtelrec::collector
