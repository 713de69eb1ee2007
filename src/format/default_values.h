// DefaultValues: the per-table default field values of qfmtvalue.dat beside the module, used to
// complete a record whose caller left fields out. Loaded once per process on first use and
// read-only afterwards; readers take no lock.
#ifndef QTELREC_FORMAT_DEFAULT_VALUES_H_
#define QTELREC_FORMAT_DEFAULT_VALUES_H_

#include <set>
#include <string>

#include "env/key_value_store.h"
#include "format/format_catalogue.h"

namespace qtelrec {

class RecordBuffer;

// The process's default-value store, loaded from ModuleFolder() + "qfmtvalue.dat" (UTF-16) on
// the first call. A missing or bad file leaves it empty or partial. Null only when it could not
// be created.
const KeyValueStore* GetDefaultValues();

// Adds the default value of every field of `table_name` whose lower-cased name is not in
// `given` (names lower-cased the same way): "binary" fields as bytes (at most 512; a longer or
// malformed default gives none), the others as text. False when the table is unknown.
bool CompleteFromDefaults(const FormatCatalogue& catalogue, const KeyValueStore& defaults,
                          const std::u16string& table_name, const std::set<std::u16string>& given,
                          RecordBuffer* record);

}  // namespace qtelrec

#endif  // QTELREC_FORMAT_DEFAULT_VALUES_H_
