/*
 * Loads the default field values through a shared first-use holder and fills the gaps in a record
 * from them. CompleteFromDefaults takes its field order from FieldAt, regular fields before bit
 * fields, and leaves the record untouched when the table is unknown.
 */
#include "format/default_values.h"

#include <memory>

#include "env/first_use.h"
#include "env/locations.h"
#include "env/text.h"
#include "format/record_buffer.h"

namespace qtelrec {

namespace {

FirstUse<KeyValueStore> g_defaults;

constexpr uint32_t kMaxDefaultBytes = 512;

}  // namespace

const KeyValueStore* GetDefaultValues() {
  return g_defaults.Get([] {
    auto store = std::make_unique<KeyValueStore>();
    store->Load(InFolder(ModuleFolder(), u"qfmtvalue.dat"), TextEncoding::kUtf16,
                FileOrigin::kInstalled);
    return store;
  });
}

bool CompleteFromDefaults(const FormatCatalogue& catalogue, const KeyValueStore& defaults,
                          const std::u16string& table_name, const std::set<std::u16string>& given,
                          RecordBuffer* record) {
  const TableFormat* table = catalogue.FindTableByName(table_name);
  if (table == nullptr) return false;
  for (size_t i = 0; i < FieldCount(*table); ++i) {
    const FieldFormat& field = FieldAt(*table, i);
    // Names in `given` must already be lower-cased; one with capitals would not match, and its
    // field would be added again from the defaults.
    if (given.count(AsciiLowerCopy(field.name)) != 0) continue;
    if (EqualsIgnoreAsciiCase(field.type, u"binary")) {
      uint8_t buffer[kMaxDefaultBytes] = {};
      uint32_t n = defaults.GetBinary(table_name, field.name, buffer, kMaxDefaultBytes);
      // A reported length above the buffer adds the field with zero bytes instead of skipping it.
      record->AddBytes(field.name, buffer, n > kMaxDefaultBytes ? 0 : n);
    } else {
      record->AddText(field.name, defaults.GetString(table_name, field.name, u""));
    }
  }
  return true;
}

}  // namespace qtelrec
