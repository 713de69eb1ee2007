// The report schedule: a table's record is sent at most once per period, decided from a small
// schedule file per table ("config\<table>.dat" in the product's cache folder, UTF-16). A
// period of exactly one day follows calendar days (local time) and the server's day. No timer
// and no thread: the decision is made when a caller asks to send. No lock: two calls for the
// same table at once may both send; the later save wins.
#ifndef QTELREC_DELIVERY_REPORT_SCHEDULE_H_
#define QTELREC_DELIVERY_REPORT_SCHEDULE_H_

#include <cstdint>
#include <string>

#include "delivery/uploader.h"
#include "env/key_value_store.h"
#include "format/record_buffer.h"
#include "platform/platform.h"
#include "qtelrec/qtelrec.h"

namespace qtelrec {

// The working state of one scheduled send; made by the caller for one call.
struct ScheduleContext {
  Reply reply;  // the reply of the send this call made; empty when none
  platform::ModuleHandle copy_module = nullptr;  // another copy of the module (never unloaded)
  RecordWriter* copy_writer = nullptr;           // a writer of that copy, released with the context
  KeyValueStore schedule;

  ScheduleContext() = default;
  ~ScheduleContext();
  ScheduleContext(const ScheduleContext&) = delete;
  ScheduleContext& operator=(const ScheduleContext&) = delete;
};

// Sends the record when its period has run out (adding "lastreporttime", the server time of
// the previous report) and records the times of the send. 1 when sent and accepted or not
// due; 0 when a due report was not delivered (nothing is then written).
int ScheduledSend(ScheduleContext* context, int32_t product, const std::u16string& table,
                  RecordBuffer* record, int32_t period);

// For a daily period: the moment on this machine's clock when the next report falls due
// although the local date has not changed (5 to 34 minutes after the server's day ends), or 0.
int64_t NextDailyTime(int32_t server_now, int32_t previous, int32_t period);

}  // namespace qtelrec

#endif  // QTELREC_DELIVERY_REPORT_SCHEDULE_H_
