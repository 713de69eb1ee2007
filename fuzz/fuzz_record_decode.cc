// Any bytes given to the record decoder.
#include <cstddef>
#include <cstdint>

#include "format/format_catalogue.h"
#include "format/record_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qtelrec::FormatCatalogue* catalogue = [] {
    auto* c = new qtelrec::FormatCatalogue();
    // Table "all" has nine bit fields, more than one byte has bits, split by fields of other
    // types; "none" has no field, and "bad" writes its types in another letter case.
    c->ParseText(
        u"all:1 a:bit b:byte c:short d:int e:int64 f:string g:binary h:bit i:bit j:bit k:bit "
        u"l:bit m:bit n:bit o:bit\rnone:2\rstr:3 s:string t:string\rbad:4 x:Int y:BIT\r");
    return c;
  }();
  qtelrec::FieldValueList values;
  if (qtelrec::DecodeRecord(*catalogue, data, size, &values)) qtelrec::DecodedText(values);
  size_t used = 0;
  // Runs even when the full decode failed, with the same list.
  qtelrec::DecodeRecordPrefix(*catalogue, data, size, &values, &used);
  return 0;
}
