/* The HTTP helper module's interface (qtoolupd.dll, libqtoolupd.so), as the telemetry module
 * calls it: the export "CreateInstance" hands out request objects; a request is configured,
 * performed once and disposed of; while it runs, the helper delivers the response body to a
 * response sink of the caller.
 *
 * Both tables are binary contracts, positions fixed as for the module's own interfaces: a C
 * view (struct of function pointers with an explicit object) and a C++ view that agree entry
 * for entry. Strings are zero-terminated UTF-16.
 *
 * Time-outs: a value below 1000 is a number of seconds, 1000 and above a number of
 * milliseconds (so 30 and 30000 both mean thirty seconds); 0 or less means the helper's
 * default of sixty seconds.
 */
#ifndef QTELREC_HTTP_HELPER_H_
#define QTELREC_HTTP_HELPER_H_

#include <stdint.h>

#include "qtelrec/qtelrec.h"

/* The request interface identifier {6A91A7C9-5EE8-4631-8915-6FE374AE4287} in its standard
 * 16-byte form. */
typedef struct QtGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
} QtGuid;

#define QTELREC_HTTP_REQUEST_IID_INIT                                              \
  {                                                                                \
    0x6A91A7C9, 0x5EE8, 0x4631, { 0x89, 0x15, 0x6F, 0xE3, 0x74, 0xAE, 0x42, 0x87 } \
  }

typedef struct QtHttpRequest QtHttpRequest;
typedef struct QtResponseSink QtResponseSink;

/* The response sink: 4 positions. Position 0 is the destructor's place; the helper never
 * calls it. */
typedef struct QtResponseSinkTable {
  void (*Unused0)(QtResponseSink* self);                                 /* 0 */
  int (*OnData)(QtResponseSink* self, const void* bytes, int32_t count); /* 1 */
  int (*Query)(QtResponseSink* self);                                    /* 2 */
  int (*GetReceived)(QtResponseSink* self);                              /* 3 */
} QtResponseSinkTable;

/* The request object: 18 positions. The telemetry module calls 1, 2, 3, 6, 8 and 17; the
 * others exist and do nothing. */
typedef struct QtHttpRequestTable {
  void (*Unused0)(QtHttpRequest* self);                                              /* 0 */
  int (*SetMethod)(QtHttpRequest* self, const QTELREC_CHAR16* method);               /* 1 */
  int (*SetTimeout)(QtHttpRequest* self, int32_t timeout);                           /* 2 */
  int (*SetBody)(QtHttpRequest* self, const void* body, int32_t size, int32_t zero); /* 3 */
  int (*Reserved4)(QtHttpRequest* self);                                             /* 4 */
  int (*Reserved5)(QtHttpRequest* self);                                             /* 5 */
  int (*SetSink)(QtHttpRequest* self, QtResponseSink* sink);                         /* 6 */
  int (*Reserved7)(QtHttpRequest* self);                                             /* 7 */
  int (*Perform)(QtHttpRequest* self, const QTELREC_CHAR16* url);                    /* 8 */
  int (*Reserved9)(QtHttpRequest* self);                                             /* 9 */
  int (*Reserved10)(QtHttpRequest* self);                                            /* 10 */
  int (*Reserved11)(QtHttpRequest* self);                                            /* 11 */
  int (*Reserved12)(QtHttpRequest* self);                                            /* 12 */
  int (*Reserved13)(QtHttpRequest* self);                                            /* 13 */
  int (*Reserved14)(QtHttpRequest* self);                                            /* 14 */
  int (*Reserved15)(QtHttpRequest* self);                                            /* 15 */
  int (*Reserved16)(QtHttpRequest* self);                                            /* 16 */
  void (*Dispose)(QtHttpRequest* self);                                              /* 17 */
} QtHttpRequestTable;

struct QtResponseSink {
  const QtResponseSinkTable* table;
};
struct QtHttpRequest {
  const QtHttpRequestTable* table;
};

/* The export: stores a new request object in *object for the request interface identifier
 * (null otherwise). The result is not used by the telemetry module. */
typedef int (*QtCreateInstanceFn)(const QtGuid* iid, void** object);

#ifdef __cplusplus
namespace qtelrec {

class ResponseSink {
 public:
  virtual void Unused0() = 0;
  virtual int OnData(const void* bytes, int32_t count) = 0;
  virtual int Query() = 0;
  virtual int GetReceived() = 0;

 protected:
  ~ResponseSink() = default;
};

class HttpRequest {
 public:
  virtual void Unused0() = 0;
  virtual int SetMethod(const char16_t* method) = 0;
  virtual int SetTimeout(int32_t timeout) = 0;
  virtual int SetBody(const void* body, int32_t size, int32_t zero) = 0;
  virtual int Reserved4() = 0;
  virtual int Reserved5() = 0;
  virtual int SetSink(ResponseSink* sink) = 0;
  virtual int Reserved7() = 0;
  virtual int Perform(const char16_t* url) = 0;
  virtual int Reserved9() = 0;
  virtual int Reserved10() = 0;
  virtual int Reserved11() = 0;
  virtual int Reserved12() = 0;
  virtual int Reserved13() = 0;
  virtual int Reserved14() = 0;
  virtual int Reserved15() = 0;
  virtual int Reserved16() = 0;
  virtual void Dispose() = 0;

 protected:
  ~HttpRequest() = default;
};

static_assert(sizeof(QtResponseSinkTable) == 4 * sizeof(void*), "ResponseSink has 4 positions");
static_assert(sizeof(QtHttpRequestTable) == 18 * sizeof(void*), "HttpRequest has 18 positions");
static_assert(sizeof(ResponseSink) == sizeof(QtResponseSink), "one table pointer");
static_assert(sizeof(HttpRequest) == sizeof(QtHttpRequest), "one table pointer");
static_assert(sizeof(QtGuid) == 16, "a GUID is 16 bytes");

// Whether `iid` is the request interface identifier.
inline bool IsHttpRequestIid(const QtGuid* iid) {
  static const QtGuid kIid = QTELREC_HTTP_REQUEST_IID_INIT;
  if (iid == nullptr) return false;
  const unsigned char* a = reinterpret_cast<const unsigned char*>(iid);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&kIid);
  for (int i = 0; i < 16; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace qtelrec
#endif

#endif /* QTELREC_HTTP_HELPER_H_ */
