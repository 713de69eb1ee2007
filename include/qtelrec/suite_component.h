/* The suite component that reports the control-file version the suite knows (qsbwdet2.dll,
 * libqsbwdet2.so), as the telemetry module calls it: the export "QSDllGetClassObject" gives an
 * object of the component object model for a class and interface identifier. Statuses are
 * signed: negative means failure. Both views of the table agree entry for entry. */
#ifndef QTELREC_SUITE_COMPONENT_H_
#define QTELREC_SUITE_COMPONENT_H_

#include <stdint.h>

#include "qtelrec/http_helper.h" /* QtGuid */

#define QTELREC_COMPONENT_CLSID_INIT                                               \
  {                                                                                \
    0x55930E09, 0x98AF, 0x4288, { 0x91, 0x56, 0x54, 0xA6, 0x3B, 0x40, 0xE6, 0xFC } \
  }
#define QTELREC_COMPONENT_IID_INIT                                                 \
  {                                                                                \
    0x089CF16B, 0xA8FC, 0x4DF5, { 0xA7, 0xAD, 0x70, 0xB8, 0x55, 0xF7, 0x5E, 0x9B } \
  }

/* QueryValue's query for the control-file version. */
#define QTELREC_QUERY_CONTROL_VERSION 11

typedef struct QtSuiteComponent QtSuiteComponent;

/* 7 positions: the object model's three, then the component's own. */
typedef struct QtSuiteComponentTable {
  int32_t (*QueryInterface)(QtSuiteComponent* self, const QtGuid* iid, void** object);    /* 0 */
  uint32_t (*AddRef)(QtSuiteComponent* self);                                             /* 1 */
  uint32_t (*Release)(QtSuiteComponent* self);                                            /* 2 */
  int32_t (*Initialize)(QtSuiteComponent* self);                                          /* 3 */
  int32_t (*Uninitialize)(QtSuiteComponent* self);                                        /* 4 */
  int32_t (*Reserved5)(QtSuiteComponent* self);                                           /* 5 */
  int32_t (*QueryValue)(QtSuiteComponent* self, int32_t query, uint32_t* a, uint32_t* b); /* 6 */
} QtSuiteComponentTable;

struct QtSuiteComponent {
  const QtSuiteComponentTable* table;
};

typedef int32_t (*QtGetClassObjectFn)(const QtGuid* clsid, const QtGuid* iid, void** object);

#ifdef __cplusplus
namespace qtelrec {

class SuiteComponent {
 public:
  virtual int32_t QueryInterface(const QtGuid* iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  virtual int32_t Initialize() = 0;
  virtual int32_t Uninitialize() = 0;
  virtual int32_t Reserved5() = 0;
  virtual int32_t QueryValue(int32_t query, uint32_t* a, uint32_t* b) = 0;

 protected:
  ~SuiteComponent() = default;
};

static_assert(sizeof(QtSuiteComponentTable) == 7 * sizeof(void*), "SuiteComponent has 7 positions");
static_assert(sizeof(SuiteComponent) == sizeof(QtSuiteComponent), "one table pointer");

inline bool SameGuid(const QtGuid* a, const QtGuid& b) {
  if (a == nullptr) return false;
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(&b);
  for (int i = 0; i < 16; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

}  // namespace qtelrec
#endif

#endif /* QTELREC_SUITE_COMPONENT_H_ */
