/*
 * Turns a raw request body into a spool entry and an answer. Collect and Legacy check the body
 * first and answer a bad one on the spot. For a sound one they prepare the whole outcome in
 * advance and pass the original bytes to Spool, whose callback hands out that outcome once the
 * write has succeeded, or replaces it with trouble.
 */
#include "collector/ingest/intake.h"

#include <algorithm>
#include <chrono>

#include "collector/ingest/protocol.h"
#include "platform/platform.h"

namespace qtelrec::collector {

Intake::Intake(const FormatCatalogue* catalogue, class Spool* spool, Figures figures)
    : catalogue_(catalogue), spool_(spool), figures_(figures) {}

namespace {

Outcome Trouble(Refusal reason, const std::string& detail) {
  Outcome out;
  out.kind = Outcome::Kind::kTrouble;
  out.reason = reason;
  out.detail = detail;
  return out;
}

}  // namespace

void Intake::Spool(EntryKind kind, std::string body, int64_t now, Outcome out,
                   std::vector<std::pair<std::string, uint64_t>> stored, Answer answer) {
  SpoolEntry entry;
  entry.kind = kind;
  entry.received_at = now;
  entry.body = std::move(body);
  auto start = std::chrono::steady_clock::now();
  // The callback can run on the spool's thread after this call has returned, so it carries its own
  // copy of the figures' pointers and does not touch this object.
  Figures figures = figures_;
  // answer is copied here, not moved, because the last line still needs it when the entry is not
  // queued.
  auto done = [figures, start, out = std::move(out), stored = std::move(stored),
               answer](Spool::Result result, const std::string& error) mutable {
    // An entry that got no id is reported as the store's trouble, other failures as the spool's;
    // neither adds to the figures.
    if (result == Spool::Result::kNoId) return answer(Trouble(Refusal::kStore, error));
    if (result != Spool::Result::kDurable) return answer(Trouble(Refusal::kSpool, error));
    figures.commit_seconds->Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (const auto& [table, n] : stored) figures.stored->Add({table}, n);
    if (out.quarantined > 0) figures.quarantined->Add(out.quarantined);
    answer(std::move(out));
  };
  std::string why;
  Spool::Result result = spool_->AppendAsync(std::move(entry), std::move(done), &why);
  if (result == Spool::Result::kQueued) return;
  // The spool drops the callback when it does not queue the entry, so this is the only answer.
  // kFull sets no message, hence the literal.
  answer(Trouble(Refusal::kSpool, result == Spool::Result::kFull ? std::string("full") : why));
}

void Intake::Collect(std::string body, int64_t now, Answer answer) {
  Outcome out;
  // Decoded to be checked and counted; the store's writer decodes it again on its own thread
  // (handing this form over costs more: its many small blocks would be freed by another thread).
  CollectionRequest request;
  if (!ParseCollectionRequest(*catalogue_, body, &request, &out.reason)) {
    out.reply_text = RefusedText(out.reason);
    return answer(std::move(out));
  }
  // One count per table of the request (a request's records are mostly of one table).
  std::vector<std::pair<std::string, uint64_t>> stored;
  const std::u16string* table = nullptr;
  for (const auto& r : request.records) {
    // Only neighbours are compared, so a name is converted once per run: tables A, A, B, A give A
    // 2, B 1, A 1, each added to its table's counter.
    if (table == nullptr || *table != r.values.table_name) {
      table = &r.values.table_name;
      stored.emplace_back(platform::Utf16ToUtf8(*table), 0);
    }
    ++stored.back().second;
  }
  out.kind = Outcome::Kind::kAccepted;
  out.stored = request.records.size();
  out.quarantined = request.quarantined.size();
  out.reply_text = AcceptedText(now);
  Spool(EntryKind::kCollection, std::move(body), now, std::move(out), std::move(stored),
        std::move(answer));
}

void Intake::Legacy(std::string body, int64_t now, Answer answer) {
  Outcome out;
  int type = 0;
  if (!CheckLegacyReport(body, &type, &out.protocol, &out.reason)) {
    out.reply_text = RefusedText(out.reason);
    return answer(std::move(out));
  }
  out.kind = Outcome::Kind::kAccepted;
  // The report counts as one stored record in the outcome, while the empty list passed below
  // leaves the per-table counter alone.
  out.stored = 1;
  out.reply_text = AcceptedText(now);
  Spool(EntryKind::kLegacy, std::move(body), now, std::move(out), {}, std::move(answer));
}

}  // namespace qtelrec::collector
