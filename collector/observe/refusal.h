// Why the collector refused a request: one closed set, shared by the module's reply (a bad
// request's reply says it in its "error" line), the request log (refused="...") and /metrics
// (the "reason" label, and the operator view's refusals over time). Each reason has one text,
// which is all three; a reason outside the wire format's rules (the spool's or the store's
// trouble, HTTP's own) never reaches a reply. Header-only, so that the wire format's rules
// (ingest/protocol), built for every platform, use it too.
#ifndef QTELREC_COLLECTOR_OBSERVE_REFUSAL_H_
#define QTELREC_COLLECTOR_OBSERVE_REFUSAL_H_

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace qtelrec::collector {

enum class Refusal {
  kNone,  // not refused
  // A collection request that breaks the wire format's rules: refused in the reply.
  kShorterThanHeader,
  kLengthField,
  kUnknownFormat,
  kCrc,
  kNoPublicInfo,
  kPublicInfoDoesNotDecode,
  kRecordCount,
  // A legacy report that breaks them (its CRC-32 is kCrc).
  kLegacySize,
  kLegacySizeField,
  kLegacyType,
  kLegacyTypeSize,
  // The "refuse" test fault: refused in the reply, whatever the request.
  kFault,
  // The collector's own trouble: 503 with Retry-After.
  kStore,
  kSpool,
  kNoWorker,
  kNotReady,
  // HTTP's own: a request that cannot be read, a path without its file.
  kBadRequest,
  kDeadline,
  kBodyTooLarge,
  kHeaderTooLarge,
  kNoControlFile,
  kCount  // not a reason: how many there are
};

// The reason's text: the reply's, the log's and the metric label's ("" for kNone).
inline const char* RefusalText(Refusal why) {
  static const char* const kTexts[] = {
      "",
      "shorter than its header",
      "length field does not match the body",
      "unknown format",
      "CRC-32 does not match",
      "no public-information record",
      "the public-information record does not decode",
      "record count does not match",
      "not a legacy report's size",
      "size field does not match the body",
      "unknown legacy report type",
      "size does not match the report's type",
      "refused",
      "store",
      "spool",
      "no worker thread",
      "not ready",
      "bad request",
      "deadline passed",
      "body too large",
      "header too large",
      "no control file",
  };
  static_assert(sizeof kTexts / sizeof kTexts[0] == static_cast<size_t>(Refusal::kCount),
                "one text per reason");
  size_t at = static_cast<size_t>(why);
  return at < static_cast<size_t>(Refusal::kCount) ? kTexts[at] : "";
}

// Every reason's text, kNone's ("") first: the closed set of the metric's label.
inline const std::vector<std::string>& RefusalTexts() {
  static const std::vector<std::string> kAll = [] {
    std::vector<std::string> all;
    for (size_t i = 0; i < static_cast<size_t>(Refusal::kCount); ++i) {
      all.emplace_back(RefusalText(static_cast<Refusal>(i)));
    }
    return all;
  }();
  return kAll;
}

// The request log's words for a refusal: its text, then what the collector knows beside it (a
// store's or the spool's message, the parser's error), when anything.
inline std::string RefusalLogText(Refusal why, const std::string& detail) {
  std::string text = RefusalText(why);
  return detail.empty() ? text : text + ": " + detail;
}

inline std::ostream& operator<<(std::ostream& out, Refusal why) {
  return out << (why == Refusal::kNone ? "not refused" : RefusalText(why));
}

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_OBSERVE_REFUSAL_H_
