/*
 * Checks incoming bodies, splits them into records and builds the reply bytes. Both checks go from
 * size to header fields to CRC-32, and only then to the content, so each fixed-offset read is
 * covered by an earlier size test and the first failed test gives the reason. Replies are made in
 * two steps: a text for the result, then BuildReply's binary header in front of it.
 */
#include "collector/ingest/protocol.h"

#include "platform/platform.h"

namespace qtelrec::collector {

namespace {

// Little-endian: bytes 34 12 with width 2 give 0x1234. The caller must make sure that at + width
// lies within bytes, and width may be at most 4.
uint32_t Read(std::string_view bytes, size_t at, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i)
    v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

void Put(std::string* out, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

bool ParseCollectionRequest(const FormatCatalogue& catalogue, std::string_view body,
                            CollectionRequest* out, Refusal* why) {
  *out = CollectionRequest();
  if (body.size() < 10) {
    *why = Refusal::kShorterThanHeader;
    return false;
  }
  // The field holds only the low 16 bits of the size, so a body of 70000 bytes must carry 4464.
  if (Read(body, 0, 2) != (body.size() & 0xFFFF)) {
    *why = Refusal::kLengthField;
    return false;
  }
  if (static_cast<uint8_t>(body[2]) != 2) {
    *why = Refusal::kUnknownFormat;
    return false;
  }
  if (Read(body, 6, 4) != platform::Crc32(body.data() + 10, body.size() - 10)) {
    *why = Refusal::kCrc;
    return false;
  }
  out->product = static_cast<uint8_t>(body[3]);
  out->count = static_cast<uint16_t>(Read(body, 4, 2));
  std::vector<ReceivedRecord> found;
  std::string reason;
  // found keeps what decoded before the first failure; whole is false when the split stopped
  // early, and reason then goes with the quarantined part.
  bool whole = SplitRecords(catalogue, body.substr(10), &found, &reason);
  if (found.empty()) {
    *why = body.size() == 10 ? Refusal::kNoPublicInfo : Refusal::kPublicInfoDoesNotDecode;
    return false;
  }
  size_t split = found.size();
  // The count includes the public-information record. With 3 records found, a whole body needs a
  // count of exactly 3, while a body cut short needs at least 4, since the undecoded rest stands
  // for one or more records.
  if (whole ? split != out->count : split + 1 > out->count) {
    *why = Refusal::kRecordCount;
    return false;
  }
  out->public_info = std::move(found.front());
  // at becomes the offset of the first undecoded byte, as the sum of the raw sizes. Each size is
  // read before its record is moved away.
  size_t at = 10 + out->public_info.raw.size();
  for (size_t i = 1; i < found.size(); ++i) {
    at += found[i].raw.size();
    out->records.push_back(std::move(found[i]));
  }
  if (!whole) {
    QuarantinedPart part;
    // Positions count from the public-information record at 0, so after 3 decoded records the
    // quarantined part has index 3.
    part.index = split;
    part.raw = std::string(body.substr(at));
    // A rest shorter than two bytes has no table id to read and gets 0.
    part.table_id = part.raw.size() >= 2 ? static_cast<uint16_t>(Read(part.raw, 0, 2)) : 0;
    part.reason = reason;
    out->quarantined.push_back(std::move(part));
  }
  return true;
}

bool CheckLegacyReport(std::string_view body, int* type, int* protocol, Refusal* why) {
  if (body.size() != 76 && body.size() != 77) {
    *why = Refusal::kLegacySize;
    return false;
  }
  // Unlike the collection request's length, this field is four bytes wide and is compared with the
  // full size.
  if (Read(body, 0, 4) != body.size()) {
    *why = Refusal::kLegacySizeField;
    return false;
  }
  if (Read(body, 4, 4) != platform::Crc32(body.data() + 10, body.size() - 10)) {
    *why = Refusal::kCrc;
    return false;
  }
  *protocol = static_cast<int>(Read(body, 8, 2));
  *type = static_cast<int>(Read(body, 10, 2));
  // Each type has its one size, as the module seals it: 77 bytes for type 1, 76 for 2 and 3.
  size_t expected = *type == 1 ? 77 : (*type == 2 || *type == 3) ? 76 : 0;
  // An expected size of 0 marks an unknown type. Type and protocol are already set by now, so the
  // caller has them even when this test or the next refuses the report.
  if (expected == 0) {
    *why = Refusal::kLegacyType;
    return false;
  }
  if (body.size() != expected) {
    *why = Refusal::kLegacyTypeSize;
    return false;
  }
  return true;
}

std::string LegacySummary(std::string_view body) {
  if (body.size() < 76) return std::string();
  std::string idex;
  // The text takes at most 32 bytes, 12 to 43, and ends early at a zero byte.
  for (size_t i = 12; i < 44 && body[i] != 0; ++i) idex.push_back(body[i]);
  std::string out =
      "type=" + std::to_string(Read(body, 10, 2)) +
      "&protocol=" + std::to_string(Read(body, 8, 2)) + "&idex=" + idex +
      "&tid1=" + std::to_string(Read(body, 44, 2)) + "&tid2=" + std::to_string(Read(body, 46, 2)) +
      "&tod1=" + std::to_string(Read(body, 48, 2)) + "&tod2=" + std::to_string(Read(body, 50, 2)) +
      "&tryno=" + std::to_string(Read(body, 54, 2)) + "&iid=" + std::to_string(Read(body, 56, 4)) +
      "&version=" + std::to_string(Read(body, 64, 4)) + "&payload=";
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 68; i < body.size(); ++i) {
    // The cast to unsigned comes before the shift, because a negative char would give a negative
    // index into digits.
    out.push_back(digits[static_cast<uint8_t>(body[i]) >> 4]);
    out.push_back(digits[static_cast<uint8_t>(body[i]) & 15]);
  }
  if (Read(body, 10, 2) == 3) {
    // The survey's flags, spelled out.
    static const struct {
      uint32_t bit;
      const char* name;
    } kFlags[] = {{0x001, "row1-product"},
                  {0x002, "row2-product"},
                  {0x004, "row3-product"},
                  {0x008, "row4-product"},
                  {0x010, "always"},
                  {0x020, "suite-product"},
                  {0x040, "autostart-qxesc"},
                  {0x080, "autostart-QSafeTray"},
                  {0x100, "autostart-QQPCTray"},
                  {0x200, "oem-config-beside-host"}};
    // These four bytes are also the start of the payload printed above, so a bit without a name
    // still shows there. Flags 0x005 give "row1-product+row3-product", and 0 leaves the value
    // empty.
    uint32_t flags = Read(body, 68, 4);
    out += "&flags=";
    bool first = true;
    for (const auto& f : kFlags) {
      if ((flags & f.bit) == 0) continue;
      out += (first ? "" : "+") + std::string(f.name);
      first = false;
    }
  }
  return out;
}

std::string BuildReply(const std::string& text) {
  std::string reply;
  // The length counts the 7 header bytes (2 + 1 + 4) as well as the text, cut to 16 bits; the CRC
  // covers the text alone.
  size_t length = 7 + text.size();
  Put(&reply, static_cast<uint32_t>(length & 0xFFFF), 2);
  reply.push_back(2);
  Put(&reply, platform::Crc32(text.data(), text.size()), 4);
  return reply + text;
}

std::string AcceptedText(int64_t now) {
  return "[common]\r\nresult=1\r\ntime=" + std::to_string(now) + "\r\n";
}

std::string RefusedText(Refusal why) {
  return std::string("[common]\r\nresult=0\r\nerror=") + RefusalText(why) + "\r\n";
}

}  // namespace qtelrec::collector
