/** \file
 * qtelrec: the telemetry client module's public interface.
 *
 * A program loads the module (qtelrec.dll, libqtelrec.so) and asks the exported factory
 * GetExportInterface for an object by identifier. The object must be made ready with Init,
 * used from one thread at a time, and destroyed with Release exactly once (also when Init
 * failed). Every string is zero-terminated UTF-16. A pointer an operation returns points into
 * the object and stays valid until the next operation on the same object or its Release.
 *
 * Results: an operation that answers int returns 1 for success and 0 for failure, unless its
 * comment says otherwise; nothing is thrown across the module's boundary. Why an operation
 * failed, and what became of every record that was not delivered, is written to the module's
 * log when QTELREC_LOG turns it on, or handed to a program through SetLogHandler.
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

/** The version of this interface and of the module built with it. */
#define QTELREC_VERSION_MAJOR 1
#define QTELREC_VERSION_MINOR 1
#define QTELREC_VERSION_PATCH 0
#define QTELREC_VERSION_STRING "1.1.0"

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

/** Interface identifiers, compared without regard to letter case. */
#define QTELREC_ID_RECORD_WRITER u"2C14B686-5925-45e2-A3AA-12F87FAE181C"
#define QTELREC_ID_REPORT_SENDER u"E014927B-4C11-481e-93ED-B1F2CFF80FFC"
#define QTELREC_ID_RECORD_DECODER u"3271CBFE-2415-4372-B038-893CA5D18C7A"
#define QTELREC_ID_PUBLIC_INFO u"94814C66-04D4-47ad-A2B9-FA7135EDE604"

/* ---- C view of the operation tables ---- */

typedef struct QtRecordWriter QtRecordWriter;
typedef struct QtReportSender QtReportSender;
typedef struct QtRecordDecoder QtRecordDecoder;
typedef struct QtPublicInfo QtPublicInfo;

/** RecordWriter: names a table, takes typed values for its fields, and saves the record as a
 * cache file or sends it at once. 18 positions; each entry takes the object first. */
typedef struct QtRecordWriterTable {
  /** 0: destroys the object; callers use Release. */
  void (*DeleteSelf)(QtRecordWriter* self);
  /** 1: 1 when ready: the table formats and the control file are loaded and qctrl.dat names a
   * product; 0 otherwise (then only Release). A cache folder that cannot be made still gives 1:
   * the saves then fail, and the log says why. */
  int (*Init)(QtRecordWriter* self);
  /** 2: destroys the object (exactly once, also after a failed Init). */
  void (*Release)(QtRecordWriter* self);
  /** 3: sets the table by name (letter case ignored); values already added stay. */
  void (*SetTable)(QtRecordWriter* self, const QTELREC_CHAR16* table);
  /** 4: adds each piece of "name=value&name=value" text as a text value: 1 when the whole text
   * was taken, 0 at the first piece without "=" (the pieces before it stay). Nothing is checked
   * against the table here: Validate and SaveToCache tell. */
  int (*AddFields)(QtRecordWriter* self, const QTELREC_CHAR16* pairs);
  /** 5: adds a number; always 1, also for a name the table lacks or with no formats file. A
   * value beyond 32 bits for an "int64" field goes as decimal text, with AddString or
   * AddFields: every number type reads decimal text. */
  int (*AddInt)(QtRecordWriter* self, const QTELREC_CHAR16* name, int32_t value);
  /** 6: adds a text value; always 1. A number field reads it as decimal, held to its range. */
  int (*AddString)(QtRecordWriter* self, const QTELREC_CHAR16* name, const QTELREC_CHAR16* text);
  /** 7: adds bytes for a "binary" field; always 1 (a null pointer or a negative count: none). */
  int (*AddBinary)(QtRecordWriter* self, const QTELREC_CHAR16* name, const void* bytes,
                   int32_t count);
  /** 8: writes the record as a new cache file: 1 when it was written; 0 for a table that
   * qfmt.dat lacks, a field without a value or with one it cannot take, a record over 2,048
   * bytes, or a cache folder that cannot be written. Non-zero `force_unique` first deletes the
   * table's other cache files, as the control file's "unique" does. */
  int (*SaveToCache)(QtRecordWriter* self, int32_t force_unique);
  /** 9: sends the record at once, without the cache: 1 when a server accepted it (its reply is
   * kept), 0 otherwise (the record is not saved). */
  int (*SendNow)(QtRecordWriter* self);
  /** 10: sends the record when the table's last report is older than the period: 1 when it was
   * sent and accepted, or was not due (the reply text is then empty); 0 when a due report was
   * not delivered. */
  int (*SendOnSchedule)(QtRecordWriter* self, int32_t period_seconds);
  /** 11: the last send's reply text; empty when there was none. */
  const QTELREC_CHAR16* (*GetReplyText)(QtRecordWriter* self);
  /** 12: a value of the last reply ("common", "time"); empty when it has none. */
  const QTELREC_CHAR16* (*GetReplyValue)(QtRecordWriter* self, const QTELREC_CHAR16* section,
                                         const QTELREC_CHAR16* key);
  /** 13: 1 when the record encodes (every field has a value it can take) and fits a cache
   * file; 0 otherwise. */
  int (*Validate)(QtRecordWriter* self);
  /** 14: the bytes of the last encoding (after Validate, SaveToCache or a send). */
  const uint8_t* (*GetEncodedData)(QtRecordWriter* self);
  /** 15: their count. */
  int (*GetEncodedSize)(QtRecordWriter* self);
  /** 16: empties the table name and the values; the reply stays. */
  void (*Reset)(QtRecordWriter* self);
  /** 17: reserved; 0. */
  int (*Reserved17)(QtRecordWriter* self);
} QtRecordWriterTable;

/** ReportSender: uploads records in memory or the cache's files to the collection servers the
 * control file names. 12 positions. */
typedef struct QtReportSenderTable {
  /** 0: destroys the object; callers use Release. */
  void (*DeleteSelf)(QtReportSender* self);
  /** 1: 1 when ready; 0 when qctrl.dat names no product or there is no public-information
   * record to lead a request (product 1: qfmt.dat lacks a usable table "tolva_public"; other
   * products: none stored with PublicInfo's SavePublicInfo). */
  int (*Init)(QtReportSender* self);
  /** 2: destroys the object. */
  void (*Release)(QtReportSender* self);
  /** 3: replaces the public-information record that leads every request; 1. */
  int (*SetPublicInfo)(QtReportSender* self, const void* bytes, int32_t count);
  /** 4: adds an encoded record to the batch: 1 when added, and also when it is ignored (a null
   * pointer, fewer than 2 bytes, a table id qfmt.dat lacks: the log says so); 0 when the batch
   * would pass 3,072 bytes (send it, then add the record again). */
  int (*AddRecord)(QtReportSender* self, const void* record, int32_t count);
  /** 5: posts the batch: 1 when it was accepted; the batch is emptied either way. */
  int (*SendBatch)(QtReportSender* self);
  /** 6: uploads the cache files of every table (`table` null) or of one table, by priority:
   * 1 when every request was accepted (or there was nothing to send, or the table is unknown)
   * and every file could be read; 0 at the first request not accepted (its files and those not
   * yet sent stay) or when a file could not be read (it stays). Files dropped by a rule or as
   * damaged are deleted and still give 1: SetLogHandler tells each file's fate. */
  int (*SendCached)(QtReportSender* self, const QTELREC_CHAR16* table);
  /** 7: uploads one cache file named without a folder: 1 when it was accepted and deleted; 0
   * otherwise (the file stays). */
  int (*SendFile)(QtReportSender* self, const QTELREC_CHAR16* cache_file);
  /** 8: the text of the last reply that passed its checks (accepted or not); empty after a
   * post that got none. */
  const QTELREC_CHAR16* (*GetReplyText)(QtReportSender* self);
  /** 9: a value of that reply; empty when it has none. */
  const QTELREC_CHAR16* (*GetReplyValue)(QtReportSender* self, const QTELREC_CHAR16* section,
                                         const QTELREC_CHAR16* key);
  /** 10: deletes every file of the cache folder (not its subfolders): 1 when none stayed. */
  int (*ClearCache)(QtReportSender* self);
  /** 11: reserved; 0. */
  int (*Reserved11)(QtReportSender* self);
} QtReportSenderTable;

/** RecordDecoder: turns an encoded record back into text. 7 positions. */
typedef struct QtRecordDecoderTable {
  /** 0: destroys the object; callers use Release. */
  void (*DeleteSelf)(QtRecordDecoder* self);
  /** 1: 1 when ready (qctrl.dat names a product); 0 otherwise. */
  int (*Init)(QtRecordDecoder* self);
  /** 2: destroys the object. */
  void (*Release)(QtRecordDecoder* self);
  /** 3: decodes a cache file (a full path, or a name in the cache folder): 1 when it holds 1 to
   * 2,048 bytes that decode with qfmt.dat; 0 otherwise. */
  int (*DecodeFile)(QtRecordDecoder* self, const QTELREC_CHAR16* path);
  /** 4: decodes one encoded record: 1 when the bytes are exactly one record of a known table. */
  int (*Decode)(QtRecordDecoder* self, const void* record, int32_t count);
  /** 5: the last decoded record as "table:id&name=value&...", binary values in hexadecimal. */
  const QTELREC_CHAR16* (*GetText)(QtRecordDecoder* self);
  /** 6: empties the text. */
  void (*ClearText)(QtRecordDecoder* self);
} QtRecordDecoderTable;

/** PublicInfo: stores the public-information record and hands out machine identifiers. 10
 * positions; the reserved ones take pointer-sized arguments and return 0. */
typedef struct QtPublicInfoTable {
  /** 0: destroys the object; callers use Release. */
  void (*DeleteSelf)(QtPublicInfo* self);
  /** 1: reads the common data file beside the module; always 1. */
  int (*Init)(QtPublicInfo* self);
  /** 2: destroys the object. */
  void (*Release)(QtPublicInfo* self);
  /** 3: writes a fresh 32-digit machine identifier and a terminating zero into the caller's 33
   * characters: 1; 0 for a null buffer. */
  int (*GetMachineId)(QtPublicInfo* self, QTELREC_CHAR16* buffer33);
  /** 4: stores the record with its CRC-32 in the common data file (products other than 1 lead
   * their requests with it): 1 when it was written; 0 otherwise. */
  int (*SavePublicInfo)(QtPublicInfo* self, const void* bytes, int32_t count);
  int (*Reserved5)(QtPublicInfo* self, intptr_t a, intptr_t b);             /**< 5: 0 */
  int (*Reserved6)(QtPublicInfo* self, intptr_t a, intptr_t b, intptr_t c); /**< 6: 0 */
  int (*Reserved7)(QtPublicInfo* self, intptr_t a);                         /**< 7: 0 */
  int (*Reserved8)(QtPublicInfo* self, intptr_t a, intptr_t b, intptr_t c); /**< 8: 0 */
  int (*Reserved9)(QtPublicInfo* self);                                     /**< 9: 0 */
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

/** A text buffer the caller owns, for the server time that LegacyUploadQueue hands back: the
 * module writes at most capacity - 1 characters and a terminating zero into data, and the
 * whole text's length into length (so a length of capacity or more means it was cut). */
typedef struct QtTextBuffer {
  QTELREC_CHAR16* data;
  int32_t capacity;
  int32_t length;
} QtTextBuffer;

/* ---- Diagnostics ---- */

/** Log levels: QTELREC_LOG=error, info or debug in the environment turns the module's log on
 * for a process (see the README); a handler set with SetLogHandler gets the lines itself. */
#define QTELREC_LOG_OFF 0
#define QTELREC_LOG_ERROR 1 /**< failures */
#define QTELREC_LOG_INFO 2  /**< also records dropped by a rule, and every transfer */
#define QTELREC_LOG_DEBUG 3 /**< also every file taken and every decision */

/** What a line is about. Each cache file that SendCached or SendFile takes up gets exactly one
 * line with a QTELREC_EVENT_FILE_ code, its fate; every other line has QTELREC_EVENT_OTHER. */
#define QTELREC_EVENT_OTHER 0
#define QTELREC_EVENT_FILE_SENT 1            /**< accepted by the server, and deleted */
#define QTELREC_EVENT_FILE_NOT_DELETED 2     /**< accepted, but could not be deleted: sent again */
#define QTELREC_EVENT_FILE_NO_TABLE 3        /**< its table is not in qfmt.dat */
#define QTELREC_EVENT_FILE_PROBABILITY 4     /**< lost the probability draw */
#define QTELREC_EVENT_FILE_EXPIRED 5         /**< older than the validity */
#define QTELREC_EVENT_FILE_DAMAGED 6         /**< empty, or larger than 2,048 bytes */
#define QTELREC_EVENT_FILE_CHECKSUM 7        /**< its content's CRC-32 is not its name's */
#define QTELREC_EVENT_FILE_UNREADABLE 8      /**< could not be read now: it stays */
#define QTELREC_EVENT_FILE_GONE 9            /**< no longer there: another upload took it */
#define QTELREC_EVENT_FILE_REFUSED 10        /**< stays: a request was refused or got a bad reply */
#define QTELREC_EVENT_FILE_NOT_POSTED 11     /**< stays: a request could not be posted */
#define QTELREC_EVENT_FILE_NO_HELPER 12      /**< stays: there is no HTTP helper */
#define QTELREC_EVENT_FILE_NO_PUBLIC_INFO 13 /**< stays: no public-information record */

/** One line of the log as a handler gets it. The texts are UTF-8 with every control character
 * escaped, and valid only during the call. Later versions may add fields at the end: `size`
 * is the size of the structure the module filled. */
typedef struct QtLogEvent {
  uint32_t size;         /**< the size of the structure the module filled */
  int32_t level;         /**< QTELREC_LOG_ERROR, _INFO or _DEBUG */
  int32_t code;          /**< a QTELREC_EVENT_ code */
  const char* operation; /**< "send cache", "save", "init", ... */
  const char* subject;   /**< the file, folder or URL the line is about; "" when none */
  const char* reason;    /**< what happened and why */
  const char* line;      /**< the whole line as the log writes it, without its line feed */
} QtLogEvent;

/** A program's receiver of log lines: its context, and the line. */
typedef void (*QtLogHandler)(void* context, const QtLogEvent* event);

/* ---- Exports ---- */

#ifdef __cplusplus
extern "C" {
#endif

/** A new object for one of the four identifiers (the caller makes it ready with its Init), or
 * null: an unknown identifier, or no memory. */
QTELREC_API void* GetExportInterface(const QTELREC_CHAR16* identifier);

/** Writes one record of `table` from "name=value&name=value" text, completing the fields it
 * leaves out from the default values in qfmtvalue.dat: 1 when a cache file was written; 0 when
 * a RecordWriter's Init would fail, qfmt.dat lacks the table, or the save fails as SaveToCache
 * does. A piece without "=" ends the text (the pieces before it are kept). */
QTELREC_API int SaveTextRecord(const QTELREC_CHAR16* table, const QTELREC_CHAR16* pairs);

/** Hands the lines of `level` (QTELREC_LOG_ERROR, _INFO or _DEBUG) and of the levels before it
 * to `handler` with `context`, beside the log that QTELREC_LOG may turn on; a null handler or
 * QTELREC_LOG_OFF removes it. The handler runs on the thread of the call that wrote the line, one
 * call at a time; it must return quickly and must not call the module (lines written meanwhile by
 * the same thread do not reach it). When SetLogHandler returns, no call of the previous handler is
 * running. Returns 1; 0 for a level out of range (nothing changes). */
QTELREC_API int SetLogHandler(QtLogHandler handler, void* context, int32_t level);

/* ---- The legacy report channel ---- */

/** The stored machine identifier (made or renewed as needed). With buffer null, *length receives
 * its length; otherwise it is copied when *length (the capacity in characters) exceeds its
 * length. identity_file null: "qtelrec.dat" beside the loaded qtelrec module. */
QTELREC_API int LegacyGetMachineId(QTELREC_CHAR16* buffer, const QTELREC_CHAR16* identity_file,
                                   uint32_t* length);
/** Queues a report of this machine's identity with a raw payload: kind 1 takes 9 bytes, kinds 2
 * and 3 take 8. */
QTELREC_API int LegacyQueueReport(int32_t kind, const void* payload, int32_t length);
/** Replace the identity template that LegacyPostReport1 and LegacyPostReport2 copy. A null text
 * reads as 0 (a null machine identifier leaves it zero). */
QTELREC_API void LegacySetIdentity(const QTELREC_CHAR16* tid1, const QTELREC_CHAR16* tid2,
                                   const QTELREC_CHAR16* tod1, const QTELREC_CHAR16* tod2,
                                   const QTELREC_CHAR16* iid, const QTELREC_CHAR16* machine_id,
                                   const QTELREC_CHAR16* try_no);
QTELREC_API void LegacyInitIdentity(const QTELREC_CHAR16* tid1, const QTELREC_CHAR16* tid2,
                                    const QTELREC_CHAR16* tod1, const QTELREC_CHAR16* tod2,
                                    const QTELREC_CHAR16* iid, const QTELREC_CHAR16* machine_id,
                                    const QTELREC_CHAR16* try_no);
/** Fills the identity template from this machine. Always 1. */
QTELREC_API int LegacyLoadIdentity(void);
/** Sends a type-1 report (u16 a, u16 b, u32 c, u8 d); queues it when the send fails. */
QTELREC_API int LegacyPostReport1(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
/** Sends a type-2 report (u32 a, u32 b); nothing is queued when the send fails. */
QTELREC_API int LegacyPostReport2(uint32_t a, uint32_t b);
/** Uploads the queue (type_filter -1: every file; otherwise files named "<type>_..."). The
 * server time of the last accepted reply goes to server_time (required); counts to sent and
 * failed when not null. 0 when there is no client-data folder. */
QTELREC_API int LegacyUploadQueue(int32_t type_filter, QtTextBuffer* server_time, int32_t* sent,
                                  int32_t* failed);
/** The same upload without results: 0, or -1 when there is no client-data folder. */
QTELREC_API int LegacyUploadQueueOfType(int32_t type_filter);
/** Surveys the installed security products and sends the result with the caller's value; the
 * reply's server time goes to *server_time when not null. */
QTELREC_API int LegacyPostSurvey(uint32_t value, int32_t* server_time);

#ifdef __cplusplus
}
#endif

/* ---- C++ view ---- */

#ifdef __cplusplus
namespace qtelrec {

/** Interface classes declare no destructor in the table: position 0 is DeleteSelf, which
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
