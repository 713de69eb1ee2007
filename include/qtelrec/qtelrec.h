/* qtelrec: the telemetry client module's public interface.
 *
 * A program loads the module (qtelrec.dll, libqtelrec.so) and asks the exported factory
 * GetExportInterface for an object by identifier. The object must be made ready with Init,
 * used from one thread at a time, and destroyed with Release exactly once (also when Init
 * failed). Every string is zero-terminated UTF-16. A pointer an operation returns points into
 * the object and stays valid until the next operation on the same object or its Release.
 *
 * The objects' tables of operations are a binary contract: position N is the N-th entry of
 * the table as a C caller indexes it, on every platform. This header gives two views of each
 * table that agree entry for entry: a C struct of function pointers taking the object
 * explicitly, and (in C++) an abstract class. Operations are never reordered or inserted.
 */
#ifndef QTELREC_QTELREC_H_
#define QTELREC_QTELREC_H_

#include <stddef.h>
#include <stdint.h>

/* The version of this interface and of the module built with it. */
#define QTELREC_VERSION_MAJOR 1
#define QTELREC_VERSION_MINOR 0
#define QTELREC_VERSION_PATCH 0
#define QTELREC_VERSION_STRING "1.0.0"

/* C callers need C11 or later: the identifiers below are UTF-16 string literals (u"..."). */
#if !defined(__cplusplus) && (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 201112L)
#error "qtelrec.h needs C11 or later in C (UTF-16 string literals), or C++11 or later"
#endif

#ifdef __cplusplus
#define QTELREC_CHAR16 char16_t
#else
#include <uchar.h>
#define QTELREC_CHAR16 char16_t
#endif

#if defined(_WIN32)
#if defined(QTELREC_BUILDING_MODULE)
#define QTELREC_API __declspec(dllexport)
#else
#define QTELREC_API __declspec(dllimport)
#endif
#else
#define QTELREC_API __attribute__((visibility("default")))
#endif

/* Interface identifiers, compared without regard to letter case. */
#define QTELREC_ID_RECORD_WRITER u"2C14B686-5925-45e2-A3AA-12F87FAE181C"
#define QTELREC_ID_REPORT_SENDER u"E014927B-4C11-481e-93ED-B1F2CFF80FFC"
#define QTELREC_ID_RECORD_DECODER u"3271CBFE-2415-4372-B038-893CA5D18C7A"
#define QTELREC_ID_PUBLIC_INFO u"94814C66-04D4-47ad-A2B9-FA7135EDE604"

/* ---- C view of the operation tables ---- */

typedef struct QtRecordWriter QtRecordWriter;
typedef struct QtReportSender QtReportSender;
typedef struct QtRecordDecoder QtRecordDecoder;
typedef struct QtPublicInfo QtPublicInfo;

/* RecordWriter: 18 positions. */
typedef struct QtRecordWriterTable {
  void (*DeleteSelf)(QtRecordWriter* self);                                       /* 0 */
  int (*Init)(QtRecordWriter* self);                                              /* 1 */
  void (*Release)(QtRecordWriter* self);                                          /* 2 */
  void (*SetTable)(QtRecordWriter* self, const QTELREC_CHAR16* table);            /* 3 */
  int (*AddFields)(QtRecordWriter* self, const QTELREC_CHAR16* pairs);            /* 4 */
  int (*AddInt)(QtRecordWriter* self, const QTELREC_CHAR16* name, int32_t value); /* 5 */
  int (*AddString)(QtRecordWriter* self, const QTELREC_CHAR16* name,
                   const QTELREC_CHAR16* text); /* 6 */
  int (*AddBinary)(QtRecordWriter* self, const QTELREC_CHAR16* name, const void* bytes,
                   int32_t count);                                     /* 7 */
  int (*SaveToCache)(QtRecordWriter* self, int32_t force_unique);      /* 8 */
  int (*SendNow)(QtRecordWriter* self);                                /* 9 */
  int (*SendOnSchedule)(QtRecordWriter* self, int32_t period_seconds); /* 10 */
  const QTELREC_CHAR16* (*GetReplyText)(QtRecordWriter* self);         /* 11 */
  const QTELREC_CHAR16* (*GetReplyValue)(QtRecordWriter* self, const QTELREC_CHAR16* section,
                                         const QTELREC_CHAR16* key); /* 12 */
  int (*Validate)(QtRecordWriter* self);                             /* 13 */
  const uint8_t* (*GetEncodedData)(QtRecordWriter* self);            /* 14 */
  int (*GetEncodedSize)(QtRecordWriter* self);                       /* 15 */
  void (*Reset)(QtRecordWriter* self);                               /* 16 */
  int (*Reserved17)(QtRecordWriter* self);                           /* 17 */
} QtRecordWriterTable;

/* ReportSender: 12 positions. */
typedef struct QtReportSenderTable {
  void (*DeleteSelf)(QtReportSender* self);                                     /* 0 */
  int (*Init)(QtReportSender* self);                                            /* 1 */
  void (*Release)(QtReportSender* self);                                        /* 2 */
  int (*SetPublicInfo)(QtReportSender* self, const void* bytes, int32_t count); /* 3 */
  int (*AddRecord)(QtReportSender* self, const void* record, int32_t count);    /* 4 */
  int (*SendBatch)(QtReportSender* self);                                       /* 5 */
  int (*SendCached)(QtReportSender* self, const QTELREC_CHAR16* table);         /* 6 */
  int (*SendFile)(QtReportSender* self, const QTELREC_CHAR16* cache_file);      /* 7 */
  const QTELREC_CHAR16* (*GetReplyText)(QtReportSender* self);                  /* 8 */
  const QTELREC_CHAR16* (*GetReplyValue)(QtReportSender* self, const QTELREC_CHAR16* section,
                                         const QTELREC_CHAR16* key); /* 9 */
  int (*ClearCache)(QtReportSender* self);                           /* 10 */
  int (*Reserved11)(QtReportSender* self);                           /* 11 */
} QtReportSenderTable;

/* RecordDecoder: 7 positions. */
typedef struct QtRecordDecoderTable {
  void (*DeleteSelf)(QtRecordDecoder* self);                               /* 0 */
  int (*Init)(QtRecordDecoder* self);                                      /* 1 */
  void (*Release)(QtRecordDecoder* self);                                  /* 2 */
  int (*DecodeFile)(QtRecordDecoder* self, const QTELREC_CHAR16* path);    /* 3 */
  int (*Decode)(QtRecordDecoder* self, const void* record, int32_t count); /* 4 */
  const QTELREC_CHAR16* (*GetText)(QtRecordDecoder* self);                 /* 5 */
  void (*ClearText)(QtRecordDecoder* self);                                /* 6 */
} QtRecordDecoderTable;

/* PublicInfo: 10 positions. Reserved positions take pointer-sized arguments. */
typedef struct QtPublicInfoTable {
  void (*DeleteSelf)(QtPublicInfo* self);                                      /* 0 */
  int (*Init)(QtPublicInfo* self);                                             /* 1 */
  void (*Release)(QtPublicInfo* self);                                         /* 2 */
  int (*GetMachineId)(QtPublicInfo* self, QTELREC_CHAR16* buffer33);           /* 3 */
  int (*SavePublicInfo)(QtPublicInfo* self, const void* bytes, int32_t count); /* 4 */
  int (*Reserved5)(QtPublicInfo* self, intptr_t a, intptr_t b);                /* 5 */
  int (*Reserved6)(QtPublicInfo* self, intptr_t a, intptr_t b, intptr_t c);    /* 6 */
  int (*Reserved7)(QtPublicInfo* self, intptr_t a);                            /* 7 */
  int (*Reserved8)(QtPublicInfo* self, intptr_t a, intptr_t b, intptr_t c);    /* 8 */
  int (*Reserved9)(QtPublicInfo* self);                                        /* 9 */
} QtPublicInfoTable;

struct QtRecordWriter {
  const QtRecordWriterTable* table;
};
struct QtReportSender {
  const QtReportSenderTable* table;
};
struct QtRecordDecoder {
  const QtRecordDecoderTable* table;
};
struct QtPublicInfo {
  const QtPublicInfoTable* table;
};

/* A text buffer the caller owns, for the server time that LegacyUploadQueue hands back: the
 * module writes at most capacity - 1 characters and a terminating zero into data, and the
 * whole text's length into length (so a length of capacity or more means it was cut). */
typedef struct QtTextBuffer {
  QTELREC_CHAR16* data;
  int32_t capacity;
  int32_t length;
} QtTextBuffer;

/* ---- Diagnostics ---- */

/* Log levels: QTELREC_LOG=error, info or debug in the environment turns the module's log on
 * for a process (see the README); a handler set with SetLogHandler gets the lines itself. */
#define QTELREC_LOG_OFF 0
#define QTELREC_LOG_ERROR 1 /* failures */
#define QTELREC_LOG_INFO 2  /* also records dropped by a rule, and every transfer */
#define QTELREC_LOG_DEBUG 3 /* also every file taken and every decision */

/* What a line is about. Each cache file that SendCached or SendFile takes up gets exactly one
 * line with a QTELREC_EVENT_FILE_ code, its fate; every other line has QTELREC_EVENT_OTHER. */
#define QTELREC_EVENT_OTHER 0
#define QTELREC_EVENT_FILE_SENT 1            /* accepted by the server, and deleted */
#define QTELREC_EVENT_FILE_NOT_DELETED 2     /* accepted, but could not be deleted: sent again */
#define QTELREC_EVENT_FILE_NO_TABLE 3        /* its table is not in qfmt.dat */
#define QTELREC_EVENT_FILE_PROBABILITY 4     /* lost the probability draw */
#define QTELREC_EVENT_FILE_EXPIRED 5         /* older than the validity */
#define QTELREC_EVENT_FILE_DAMAGED 6         /* empty, or larger than 2,048 bytes */
#define QTELREC_EVENT_FILE_CHECKSUM 7        /* its content's CRC-32 is not its name's */
#define QTELREC_EVENT_FILE_UNREADABLE 8      /* could not be read now: it stays */
#define QTELREC_EVENT_FILE_GONE 9            /* no longer there: another upload took it */
#define QTELREC_EVENT_FILE_REFUSED 10        /* stays: a request was refused or got a bad reply */
#define QTELREC_EVENT_FILE_NOT_POSTED 11     /* stays: a request could not be posted */
#define QTELREC_EVENT_FILE_NO_HELPER 12      /* stays: there is no HTTP helper */
#define QTELREC_EVENT_FILE_NO_PUBLIC_INFO 13 /* stays: no public-information record */

/* One line of the log as a handler gets it. The texts are UTF-8 with every control character
 * escaped, and valid only during the call. Later versions may add fields at the end: `size`
 * is the size of the structure the module filled. */
typedef struct QtLogEvent {
  uint32_t size;
  int32_t level;         /* QTELREC_LOG_ERROR, _INFO or _DEBUG */
  int32_t code;          /* QTELREC_EVENT_ */
  const char* operation; /* "send cache", "save", "init", ... */
  const char* subject;   /* the file, folder or URL the line is about; "" when none */
  const char* reason;    /* what happened and why */
  const char* line;      /* the whole line as the log writes it, without its line feed */
} QtLogEvent;

typedef void (*QtLogHandler)(void* context, const QtLogEvent* event);

/* ---- Exports ---- */

#ifdef __cplusplus
extern "C" {
#endif

/* A new object for one of the four identifiers, or null (unknown identifier, no memory). */
QTELREC_API void* GetExportInterface(const QTELREC_CHAR16* identifier);

/* Writes one record of `table` from "name=value&name=value" text, completing the fields it
 * leaves out from the default values. 1 when a cache file was written. */
QTELREC_API int SaveTextRecord(const QTELREC_CHAR16* table, const QTELREC_CHAR16* pairs);

/* Hands every line of `level` (QTELREC_LOG_ERROR to _DEBUG) and above to `handler` with
 * `context`, beside the log that QTELREC_LOG may turn on; a null handler or QTELREC_LOG_OFF
 * removes it. The handler runs on the thread of the call that wrote the line, one call at a
 * time; it must return quickly and must not call the module (lines written meanwhile by the
 * same thread do not reach it). When SetLogHandler returns, no call of the previous handler is
 * running. 1; 0 for a level out of range (nothing changes). */
QTELREC_API int SetLogHandler(QtLogHandler handler, void* context, int32_t level);

/* ---- The legacy report channel ---- */

/* The stored machine identifier (made or renewed as needed). With buffer null, *length receives
 * its length; otherwise it is copied when *length (the capacity in characters) exceeds its
 * length. identity_file null: "qtelrec.dat" beside the loaded qtelrec module. */
QTELREC_API int LegacyGetMachineId(QTELREC_CHAR16* buffer, const QTELREC_CHAR16* identity_file,
                                   uint32_t* length);
/* Queues a report of this machine's identity with a raw payload: kind 1 takes 9 bytes, kinds 2
 * and 3 take 8. */
QTELREC_API int LegacyQueueReport(int32_t kind, const void* payload, int32_t length);
/* Replace the identity template that LegacyPostReport1 and LegacyPostReport2 copy. A null text
 * reads as 0 (a null machine identifier leaves it zero). */
QTELREC_API void LegacySetIdentity(const QTELREC_CHAR16* tid1, const QTELREC_CHAR16* tid2,
                                   const QTELREC_CHAR16* tod1, const QTELREC_CHAR16* tod2,
                                   const QTELREC_CHAR16* iid, const QTELREC_CHAR16* machine_id,
                                   const QTELREC_CHAR16* try_no);
QTELREC_API void LegacyInitIdentity(const QTELREC_CHAR16* tid1, const QTELREC_CHAR16* tid2,
                                    const QTELREC_CHAR16* tod1, const QTELREC_CHAR16* tod2,
                                    const QTELREC_CHAR16* iid, const QTELREC_CHAR16* machine_id,
                                    const QTELREC_CHAR16* try_no);
/* Fills the identity template from this machine. Always 1. */
QTELREC_API int LegacyLoadIdentity(void);
/* Sends a type-1 report (u16 a, u16 b, u32 c, u8 d); queues it when the send fails. */
QTELREC_API int LegacyPostReport1(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
/* Sends a type-2 report (u32 a, u32 b); nothing is queued when the send fails. */
QTELREC_API int LegacyPostReport2(uint32_t a, uint32_t b);
/* Uploads the queue (type_filter -1: every file; otherwise files named "<type>_..."). The
 * server time of the last accepted reply goes to server_time (required); counts to sent and
 * failed when not null. 0 when there is no client-data folder. */
QTELREC_API int LegacyUploadQueue(int32_t type_filter, QtTextBuffer* server_time, int32_t* sent,
                                  int32_t* failed);
/* The same upload without results: 0, or -1 when there is no client-data folder. */
QTELREC_API int LegacyUploadQueueOfType(int32_t type_filter);
/* Surveys the installed security products and sends the result with the caller's value; the
 * reply's server time goes to *server_time when not null. */
QTELREC_API int LegacyPostSurvey(uint32_t value, int32_t* server_time);

#ifdef __cplusplus
}
#endif

/* ---- C++ view ---- */

#ifdef __cplusplus
namespace qtelrec {

/* Interface classes declare no destructor in the table: position 0 is DeleteSelf, which
 * destroys the object. Callers use Release. */
class RecordWriter {
 public:
  virtual void DeleteSelf() = 0;
  virtual int Init() = 0;
  virtual void Release() = 0;
  virtual void SetTable(const char16_t* table) = 0;
  virtual int AddFields(const char16_t* pairs) = 0;
  virtual int AddInt(const char16_t* name, int32_t value) = 0;
  virtual int AddString(const char16_t* name, const char16_t* text) = 0;
  virtual int AddBinary(const char16_t* name, const void* bytes, int32_t count) = 0;
  virtual int SaveToCache(int32_t force_unique) = 0;
  virtual int SendNow() = 0;
  virtual int SendOnSchedule(int32_t period_seconds) = 0;
  virtual const char16_t* GetReplyText() = 0;
  virtual const char16_t* GetReplyValue(const char16_t* section, const char16_t* key) = 0;
  virtual int Validate() = 0;
  virtual const uint8_t* GetEncodedData() = 0;
  virtual int GetEncodedSize() = 0;
  virtual void Reset() = 0;
  virtual int Reserved17() = 0;

 protected:
  ~RecordWriter() = default;
};

class ReportSender {
 public:
  virtual void DeleteSelf() = 0;
  virtual int Init() = 0;
  virtual void Release() = 0;
  virtual int SetPublicInfo(const void* bytes, int32_t count) = 0;
  virtual int AddRecord(const void* record, int32_t count) = 0;
  virtual int SendBatch() = 0;
  virtual int SendCached(const char16_t* table) = 0;
  virtual int SendFile(const char16_t* cache_file) = 0;
  virtual const char16_t* GetReplyText() = 0;
  virtual const char16_t* GetReplyValue(const char16_t* section, const char16_t* key) = 0;
  virtual int ClearCache() = 0;
  virtual int Reserved11() = 0;

 protected:
  ~ReportSender() = default;
};

class RecordDecoder {
 public:
  virtual void DeleteSelf() = 0;
  virtual int Init() = 0;
  virtual void Release() = 0;
  virtual int DecodeFile(const char16_t* path) = 0;
  virtual int Decode(const void* record, int32_t count) = 0;
  virtual const char16_t* GetText() = 0;
  virtual void ClearText() = 0;

 protected:
  ~RecordDecoder() = default;
};

class PublicInfo {
 public:
  virtual void DeleteSelf() = 0;
  virtual int Init() = 0;
  virtual void Release() = 0;
  virtual int GetMachineId(char16_t* buffer33) = 0;
  virtual int SavePublicInfo(const void* bytes, int32_t count) = 0;
  virtual int Reserved5(intptr_t a, intptr_t b) = 0;
  virtual int Reserved6(intptr_t a, intptr_t b, intptr_t c) = 0;
  virtual int Reserved7(intptr_t a) = 0;
  virtual int Reserved8(intptr_t a, intptr_t b, intptr_t c) = 0;
  virtual int Reserved9() = 0;

 protected:
  ~PublicInfo() = default;
};

/* The two views agree in size: one table pointer per object, one entry per position. */
static_assert(sizeof(QtRecordWriterTable) == 18 * sizeof(void*), "RecordWriter has 18 positions");
static_assert(sizeof(QtReportSenderTable) == 12 * sizeof(void*), "ReportSender has 12 positions");
static_assert(sizeof(QtRecordDecoderTable) == 7 * sizeof(void*), "RecordDecoder has 7 positions");
static_assert(sizeof(QtPublicInfoTable) == 10 * sizeof(void*), "PublicInfo has 10 positions");
static_assert(sizeof(RecordWriter) == sizeof(QtRecordWriter), "one table pointer");
static_assert(sizeof(ReportSender) == sizeof(QtReportSender), "one table pointer");
static_assert(sizeof(RecordDecoder) == sizeof(QtRecordDecoder), "one table pointer");
static_assert(sizeof(PublicInfo) == sizeof(QtPublicInfo), "one table pointer");

}  // namespace qtelrec
#endif

#endif /* QTELREC_QTELREC_H_ */
