/*
 * Checks a collection request's bytes, splits them into decoded records, and builds replies. The
 * header is checked in full first, so the decoder sees only a body whose CRC-32 holds. BuildReply
 * puts the frame around a text such as AcceptedText's or RefusedText's.
 */
#include "collector/protocol.h"

#include "platform/platform.h"

namespace qtelrec::collector {

namespace {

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
                            CollectionRequest* out, std::string* error) {
  *out = CollectionRequest();
  // The header is ten bytes: length at 0, format at 2, product at 3, count at 4, CRC-32 at 6, low
  // byte first. Read does not check bounds, so this test has to come before it.
  if (body.size() < 10) {
    *error = "shorter than its header";
    return false;
  }
  // Two bytes hold only the low 16 bits of the size: a body of 65546 bytes must carry 10.
  if (Read(body, 0, 2) != (body.size() & 0xFFFF)) {
    *error = "length field does not match the body";
    return false;
  }
  if (static_cast<uint8_t>(body[2]) != 2) {
    *error = "unknown format";
    return false;
  }
  if (Read(body, 6, 4) != platform::Crc32(body.data() + 10, body.size() - 10)) {
    *error = "CRC-32 does not match";
    return false;
  }
  out->product = static_cast<uint8_t>(body[3]);
  out->count = static_cast<uint16_t>(Read(body, 4, 2));
  const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
  size_t at = 10;
  size_t found = 0;
  while (at < body.size()) {
    ReceivedRecord record;
    size_t used = 0;
    // A record that uses no bytes is a failure too, since `at` would not move and the loop would
    // not end.
    if (!DecodeRecordPrefix(catalogue, bytes + at, body.size() - at, &record.values, &used) ||
        used == 0) {
      *error = "record " + std::to_string(found) + " does not decode";
      return false;
    }
    record.raw.assign(body.data() + at, used);
    at += used;
    if (found++ == 0) {
      out->public_info = std::move(record);
    } else {
      out->records.push_back(std::move(record));
    }
  }
  if (found == 0) {
    *error = "no public-information record";
    return false;
  }
  if (found != out->count) {
    *error = "record count does not match";
    return false;
  }
  return true;
}

std::string BuildReply(const std::string& text) {
  std::string reply;
  // Seven bytes go before the text (2 + 1 + 4), so a text of 5 bytes gives 12.
  size_t length = 7 + text.size();
  Put(&reply, static_cast<uint32_t>(length & 0xFFFF), 2);
  reply.push_back(2);
  Put(&reply, platform::Crc32(text.data(), text.size()), 4);
  return reply + text;
}

std::string AcceptedText(int64_t now) {
  return "[common]\r\nresult=1\r\ntime=" + std::to_string(now) + "\r\n";
}

std::string RefusedText(const std::string& reason) {
  return "[common]\r\nresult=0\r\nerror=" + reason + "\r\n";
}

}  // namespace qtelrec::collector
