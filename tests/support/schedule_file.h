// Test support: the report schedule's file as a test writes it, and the "lastreporttime" that a
// scheduled report carried, read back from the request's body.
#ifndef QTELREC_TESTS_SUPPORT_SCHEDULE_FILE_H_
#define QTELREC_TESTS_SUPPORT_SCHEDULE_FILE_H_

#include <cstdint>
#include <string>

#include "format/format_catalogue.h"
#include "format/record_buffer.h"
#include "platform/platform.h"
#include "support/test_root.h"

namespace qtelrec::testing {

// The low `width` bytes of v, least significant first, two lower-case digits a byte.
inline std::string HexLe(int64_t v, int width) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < width; ++i) {
    uint8_t b = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// The bytes of table st's schedule file (UTF-16) with its three stored times, and any text
// after them.
inline std::string ScheduleFile(int64_t last, int32_t server, int64_t next,
                                const std::string& tail = "") {
  std::string text = "[common]\r\nst_lastreporttime=" + HexLe(last, 8) +
                     "\r\nst_lastservertime=" + HexLe(server, 4) +
                     "\r\nst_nextreporttime=" + HexLe(next, 8) + "\r\n" + tail;
  return Utf16FileBytes(U16(text));
}

// The second field ("lastreporttime") of the record that a collection request's body carries
// after its header and the public information (3 bytes), decoded with the formats given.
inline std::string SentLastReportTime(const std::string& body, const char* formats) {
  FormatCatalogue catalogue;
  catalogue.ParseText(platform::AnsiToUtf16(formats));
  FieldValueList values;
  if (body.size() < 13 ||
      !DecodeRecord(catalogue, reinterpret_cast<const uint8_t*>(body.data()) + 13, body.size() - 13,
                    &values)) {
    return "<undecodable>";
  }
  return U8(values.values[1].text);
}

}  // namespace qtelrec::testing

#endif  // QTELREC_TESTS_SUPPORT_SCHEDULE_FILE_H_
