/* Calls every position of every interface table through the C view, as a caller written in C
 * does. A shifted position calls the wrong operation (or a destructor) and shows up here as a
 * wrong result or a crash. Usage: qtelrec_c_positions_test PATH-TO-MODULE */
#define _GNU_SOURCE 1
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qtelrec/qtelrec.h"

static int failures = 0;
static int checks = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    ++checks;                                                                  \
    if (!(cond)) {                                                             \
      ++failures;                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                          \
  } while (0)

static int is_empty_text(const char16_t* text) { return text != NULL && text[0] == 0; }

static int write_file(const char* path, const char* text) {
  FILE* out = fopen(path, "wb");
  int ok = out != NULL && fputs(text, out) >= 0;
  if (out && fclose(out) != 0) ok = 0;
  return ok;
}

static int copy_file(const char* from, const char* to) {
  FILE* in = fopen(from, "rb");
  FILE* out = fopen(to, "wb");
  char buffer[65536];
  size_t n;
  int ok = in != NULL && out != NULL;
  while (ok && (n = fread(buffer, 1, sizeof buffer, in)) > 0) ok = fwrite(buffer, 1, n, out) == n;
  if (in) fclose(in);
  if (out && fclose(out) != 0) ok = 0;
  return ok;
}

static int text_equals(const char16_t* text, const char16_t* expected) {
  if (text == NULL) return 0;
  while (*text != 0 && *text == *expected) ++text, ++expected;
  return *text == *expected;
}

/* The record of table t (qfmt.dat below) with n=7, s="ab", b=0A FF and f=1. */
static const uint8_t kRecord[] = {0x05, 0x00, 0x01, 0x07, 0x00, 0x00, 0x00, 0x02, 0x00,
                                  'a' ^ QTELREC_STRING_MASK, 'b' ^ QTELREC_STRING_MASK,
                                  0x02, 0x00, 0x0a, 0xff};

static void check_record_writer(void* (*factory)(const char16_t*)) {
  QtRecordWriter* w = (QtRecordWriter*)factory(QTELREC_ID_RECORD_WRITER);
  const QtRecordWriterTable* t;
  CHECK(w != NULL);
  if (w == NULL) return;
  t = w->table;
  CHECK(t->Init(w) == 1);
  t->SetTable(w, u"t");
  CHECK(t->AddFields(w, u"f=1&x") == 0); /* stops at the piece without "=" */
  CHECK(t->AddInt(w, u"n", 7) == 1);
  CHECK(t->AddString(w, u"s", u"ab") == 1);
  CHECK(t->AddBinary(w, u"b", "\x0a\xff", 2) == 1);
  CHECK(t->Validate(w) == 1);
  CHECK(t->GetEncodedSize(w) == (int)sizeof kRecord);
  CHECK(t->GetEncodedData(w) != NULL &&
        memcmp(t->GetEncodedData(w), kRecord, sizeof kRecord) == 0);
  CHECK(t->SaveToCache(w, 1) == 1);
  CHECK(t->SendNow(w) == 0);             /* no collection server here */
  CHECK(t->SendOnSchedule(w, 3600) == 0);
  CHECK(is_empty_text(t->GetReplyText(w)));
  CHECK(is_empty_text(t->GetReplyValue(w, u"common", u"result")));
  CHECK(t->Reserved17(w) == 0);
  t->Reset(w);
  CHECK(t->Validate(w) == 0); /* no table any more */
  CHECK(t->GetEncodedSize(w) == 0);
  t->Release(w);

  w = (QtRecordWriter*)factory(QTELREC_ID_RECORD_WRITER);
  CHECK(w != NULL);
  if (w != NULL) w->table->DeleteSelf(w); /* position 0 destroys the object */
}

static void check_report_sender(void* (*factory)(const char16_t*)) {
  QtReportSender* s = (QtReportSender*)factory(QTELREC_ID_REPORT_SENDER);
  const QtReportSenderTable* t;
  CHECK(s != NULL);
  if (s == NULL) return;
  t = s->table;
  CHECK(t->Init(s) == 1);
  CHECK(t->SetPublicInfo(s, "\x09\x00\x07", 3) == 1);
  CHECK(t->AddRecord(s, kRecord, (int32_t)sizeof kRecord) == 1);
  CHECK(t->SendBatch(s) == 0); /* no HTTP helper to be found here */
  CHECK(t->SendCached(s, NULL) == 0);
  CHECK(t->SendFile(s, u"1-0-0-0.ich") == 0);
  CHECK(is_empty_text(t->GetReplyText(s)));
  CHECK(is_empty_text(t->GetReplyValue(s, u"common", u"result")));
  CHECK(t->ClearCache(s) == 1); /* the writer's cache file is deleted */
  CHECK(t->Reserved11(s) == 0);
  t->Release(s);

  s = (QtReportSender*)factory(QTELREC_ID_REPORT_SENDER);
  CHECK(s != NULL);
  if (s != NULL) s->table->DeleteSelf(s);
}

static void check_record_decoder(void* (*factory)(const char16_t*)) {
  QtRecordDecoder* d = (QtRecordDecoder*)factory(QTELREC_ID_RECORD_DECODER);
  const QtRecordDecoderTable* t;
  CHECK(d != NULL);
  if (d == NULL) return;
  t = d->table;
  CHECK(t->Init(d) == 1);
  CHECK(t->Decode(d, kRecord, (int32_t)sizeof kRecord) == 1);
  CHECK(text_equals(t->GetText(d), u"t:5&n=7&s=ab&b=0aff&f=1"));
  CHECK(t->DecodeFile(d, u"missing.ich") == 0);
  CHECK(text_equals(t->GetText(d), u"t:5&n=7&s=ab&b=0aff&f=1")); /* kept */
  t->ClearText(d);
  CHECK(is_empty_text(t->GetText(d)));
  CHECK(t->Decode(d, "\x05", 1) == 0);
  t->Release(d);

  d = (QtRecordDecoder*)factory(QTELREC_ID_RECORD_DECODER);
  CHECK(d != NULL);
  if (d != NULL) d->table->DeleteSelf(d);
}

static void check_public_info(void* (*factory)(const char16_t*)) {
  QtPublicInfo* p = (QtPublicInfo*)factory(QTELREC_ID_PUBLIC_INFO);
  const QtPublicInfoTable* t;
  char16_t id[33];
  CHECK(p != NULL);
  if (p == NULL) return;
  t = p->table;
  CHECK(t->Init(p) == 1);
  memset(id, 0, sizeof id);
  CHECK(t->GetMachineId(p, id) == 1);
  CHECK(id[31] != 0 && id[32] == 0);
  CHECK(t->SavePublicInfo(p, "\x01\x02", 2) == 1);
  CHECK(t->Reserved5(p, 1, 2) == 0);
  CHECK(t->Reserved6(p, 1, 2, 3) == 0);
  CHECK(t->Reserved7(p, 1) == 0);
  CHECK(t->Reserved8(p, 1, 2, 3) == 0);
  CHECK(t->Reserved9(p) == 0);
  t->Release(p);

  p = (QtPublicInfo*)factory(QTELREC_ID_PUBLIC_INFO);
  CHECK(p != NULL);
  if (p != NULL) p->table->DeleteSelf(p);
}

int main(int argc, char** argv) {
  char root[] = "/tmp/qtelrec-ctest-XXXXXX";
  char folder[256], module_path[512], data_path[512], command[600];
  void* module;
  void* (*factory)(const char16_t*);

  if (argc != 2) {
    fprintf(stderr, "usage: %s MODULE\n", argv[0]);
    return 2;
  }
  if (mkdtemp(root) == NULL) return 2;
  setenv("QTELREC_SYSTEM_ROOT", root, 1);
  snprintf(folder, sizeof folder, "%s/module", root);
  snprintf(module_path, sizeof module_path, "%s/libqtelrec.so", folder);
  if (mkdir(folder, 0755) != 0 || !copy_file(argv[1], module_path)) return 2;
  snprintf(data_path, sizeof data_path, "%s/qfmt.dat", folder);
  if (!write_file(data_path, "t:5 n:int s:string b:binary f:bit\r\ntolva_public:9 type:byte\r\n")) return 2;
  snprintf(data_path, sizeof data_path, "%s/qctrl.dat", folder);
  if (!write_file(data_path, "[common]\r\nproduct=1\r\n")) return 2;

  module = dlopen(module_path, RTLD_NOW | RTLD_LOCAL);
  CHECK(module != NULL);
  if (module != NULL) {
    *(void**)(&factory) = dlsym(module, "GetExportInterface");
    CHECK(factory != NULL);
    if (factory != NULL) {
      check_record_writer(factory);
      check_report_sender(factory);
      check_record_decoder(factory);
      check_public_info(factory);
      CHECK(factory(u"not an identifier") == NULL);
    }
    dlclose(module);
  }

  snprintf(command, sizeof command, "rm -rf '%s'", root);
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", root);
  printf("%d checks, %d failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
