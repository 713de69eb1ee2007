#include "collector/ingest/intake.h"

#include <algorithm>
#include <chrono>

#include "collector/ingest/protocol.h"
#include "platform/platform.h"

namespace qtelrec::collector {

namespace {

// A refusal's reason as /metrics labels it: the rule broken, without what varies from one
// request to the next (a store's message, a table's name).
std::string ReasonOf(const std::string& error) {
  if (error.rfind("store: ", 0) == 0) return "store";
  if (error.rfind("spool: ", 0) == 0) return "spool";
  if (error.rfind("a record of table", 0) == 0 || error.rfind("table ", 0) == 0) return "record";
  const auto& known = RefusalReasons();
  return std::find(known.begin(), known.end(), error) != known.end() ? error : "other";
}

}  // namespace

const std::vector<std::string>& RefusalReasons() {
  static const std::vector<std::string> kReasons = {
      "shorter than its header",
      "length field does not match the body",
      "unknown format",
      "CRC-32 does not match",
      "no public-information record",
      "the public-information record does not decode",
      "record count does not match",
      "record",
      "not a legacy report's size",
      "size field does not match the body",
      "unknown legacy report type",
      "size does not match the report's type",
      "store",
      "spool",
      "refused",
  };
  return kReasons;
}

Intake::Intake(const FormatCatalogue* catalogue, Sink* ids, class Spool* spool, Figures figures)
    : catalogue_(catalogue), ids_(ids), spool_(spool), figures_(figures) {}

bool Intake::Spool(EntryKind kind, std::string_view body, int64_t now, Outcome* out) {
  SpoolEntry entry;
  entry.kind = kind;
  entry.id = ids_->NewId();
  if (entry.id < 0) {
    out->kind = Outcome::Kind::kTrouble;
    out->reason = "store";
    out->detail = "store: no request id can be reserved now";
    return false;
  }
  entry.received_at = now;
  entry.body.assign(body.data(), body.size());
  std::string why;
  auto start = std::chrono::steady_clock::now();
  Spool::Result result = spool_->Append(entry, &why);
  figures_.commit_seconds->Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (result == Spool::Result::kDurable) return true;
  out->kind = Outcome::Kind::kTrouble;
  out->reason = "spool";
  out->detail = "spool: " + (result == Spool::Result::kFull ? std::string("full") : why);
  return false;
}

Outcome Intake::Collect(std::string_view body, int64_t now) {
  Outcome out;
  CollectionRequest request;
  std::string error;
  if (!ParseCollectionRequest(*catalogue_, body, &request, &error)) {
    out.reason = ReasonOf(error);
    out.detail = error;
    out.reply_text = RefusedText(error);
    return out;
  }
  if (!Spool(EntryKind::kCollection, body, now, &out)) return out;
  // One count per table of the request (a request's records are mostly of one table).
  const std::u16string* table = nullptr;
  uint64_t run = 0;
  auto flush = [&] {
    if (run > 0) figures_.stored->Add({platform::Utf16ToUtf8(*table)}, run);
  };
  for (const auto& r : request.records) {
    if (table == nullptr || *table != r.values.table_name) {
      flush();
      table = &r.values.table_name;
      run = 0;
    }
    ++run;
  }
  flush();
  figures_.quarantined->Add(request.quarantined.size());
  out.kind = Outcome::Kind::kAccepted;
  out.stored = request.records.size();
  out.quarantined = request.quarantined.size();
  out.reply_text = AcceptedText(now);
  return out;
}

Outcome Intake::Legacy(std::string_view body, int64_t now, int* protocol) {
  Outcome out;
  int type = 0;
  std::string error;
  std::string bytes(body);
  *protocol = 0;
  if (!CheckLegacyReport(bytes, &type, protocol, &error)) {
    out.reason = ReasonOf(error);
    out.detail = error;
    out.reply_text = RefusedText(error);
    return out;
  }
  if (!Spool(EntryKind::kLegacy, body, now, &out)) return out;
  out.kind = Outcome::Kind::kAccepted;
  out.stored = 1;
  out.reply_text = AcceptedText(now);
  return out;
}

}  // namespace qtelrec::collector
