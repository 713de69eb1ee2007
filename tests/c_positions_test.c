/* Calls every position of every interface table through the C view, as a caller written in C
 * does. A shifted position calls the wrong operation (or a destructor) and shows up here as a
 * wrong result or a crash. Usage: qtelrec_c_positions_test PATH-TO-MODULE */
#define _GNU_SOURCE 1
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(_WIN32)
#include <direct.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "qtelrec/qtelrec.h"

/* Shared by all checks below; main prints both and derives the exit code from the failures. */
static int failures = 0;
static int checks = 0;

/* A failed check is counted and the run goes on, so code that needs a non-null pointer tests it
   again and returns. The condition is evaluated once in each use, which allows calls with side
   effects in it. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    ++checks;                                                                  \
    if (!(cond)) {                                                             \
      ++failures;                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                          \
  } while (0)

/* NULL does not pass as empty: the reply getters are expected to return a real, zero-length
   string. */
static int is_empty_text(const char16_t* text) { return text != NULL && text[0] == 0; }

static int write_file(const char* path, const char* text) {
  /* Binary mode keeps the "\r\n" in the data files from gaining another "\r" on Windows. */
  FILE* out = fopen(path, "wb");
  int ok = out != NULL && fputs(text, out) >= 0;
  /* Buffered text may reach the disk only at the close, so a failing fclose counts as a failed
     write. */
  if (out && fclose(out) != 0) ok = 0;
  return ok;
}

static int copy_file(const char* from, const char* to) {
  FILE* in = fopen(from, "rb");
  FILE* out = fopen(to, "wb");
  char buffer[65536];
  size_t n;
  /* Either open may fail alone; the loop is then skipped and whichever file did open is still
     closed. */
  int ok = in != NULL && out != NULL;
  while (ok && (n = fread(buffer, 1, sizeof buffer, in)) > 0) ok = fwrite(buffer, 1, n, out) == n;
  if (in) fclose(in);
  if (out && fclose(out) != 0) ok = 0;
  return ok;
}

static int text_equals(const char16_t* text, const char16_t* expected) {
  if (text == NULL) return 0;
  while (*text != 0 && *text == *expected) ++text, ++expected;
  /* The loop stops at the first difference or at the end of the text, so equality here means both
     strings ended together: "ab" against "abc" stops at 0 and 'c'. */
  return *text == *expected;
}

/* The record of table t (qfmt.dat below) with n=7, s="ab", b=0A FF and f=1. */
static const uint8_t kRecord[] = {0x05,
                                  0x00,
                                  0x01,
                                  0x07,
                                  0x00,
                                  0x00,
                                  0x00,
                                  0x02,
                                  0x00,
                                  'a' ^ QTELREC_STRING_MASK,
                                  'b' ^ QTELREC_STRING_MASK,
                                  0x02,
                                  0x00,
                                  0x0a,
                                  0xff};

/* Walks one writer through filling, encoding, saving and resetting; the calls build on each other,
   so their order matters. The object is passed explicitly as the first argument because C has no
   implicit one. */
static void check_record_writer(void* (*factory)(const char16_t*)) {
  QtRecordWriter* w = (QtRecordWriter*)factory(QTELREC_ID_RECORD_WRITER);
  const QtRecordWriterTable* t;
  CHECK(w != NULL);
  if (w == NULL) return;
  t = w->table;
  CHECK(t->Init(w) == 1);
  t->SetTable(w, u"t");
  /* The result 0 does not undo the piece before the bad one: f stays 1, and the third byte of
     kRecord depends on it. */
  CHECK(t->AddFields(w, u"f=1&x") == 0); /* stops at the piece without "=" */
  CHECK(t->AddInt(w, u"n", 7) == 1);
  CHECK(t->AddString(w, u"s", u"ab") == 1);
  CHECK(t->AddBinary(w, u"b", "\x0a\xff", 2) == 1);
  CHECK(t->Validate(w) == 1);
  /* Two bytes of table id, one for f, four for n, and two of length plus two of content for each
     of s and b make 15. The fields were added in another order than the format lists them. */
  CHECK(t->GetEncodedSize(w) == (int)sizeof kRecord);
  CHECK(t->GetEncodedData(w) != NULL && memcmp(t->GetEncodedData(w), kRecord, sizeof kRecord) == 0);
  CHECK(t->SaveToCache(w, 1) == 1);
  CHECK(t->SendNow(w) == 0); /* no collection server here */
  CHECK(t->SendOnSchedule(w, 3600) == 0);
  CHECK(is_empty_text(t->GetReplyText(w)));
  CHECK(is_empty_text(t->GetReplyValue(w, u"common", u"result")));
  CHECK(t->Reserved17(w) == 0);
  t->Reset(w);
  CHECK(t->Validate(w) == 0); /* no table any more */
  CHECK(t->GetEncodedSize(w) == 0);
  t->Release(w);

  /* Release has given up the first object, so position 0 is tried on a second one, which also
     shows that an object can be destroyed without Init. */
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
  /* Laid out as a record of tolva_public in the qfmt.dat that main writes: id 9 in two bytes, low
     byte first, then type 7. The length is passed because the bytes contain a zero. */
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
  /* The bytes that the writer check expects turn back into text here: s is unmasked, b appears as
     lower-case hexadecimal, and the fields follow the order of the format. */
  CHECK(text_equals(t->GetText(d), u"t:5&n=7&s=ab&b=0aff&f=1"));
  CHECK(t->DecodeFile(d, u"missing.ich") == 0);
  CHECK(text_equals(t->GetText(d), u"t:5&n=7&s=ab&b=0aff&f=1")); /* kept */
  t->ClearText(d);
  CHECK(is_empty_text(t->GetText(d)));
  /* One byte is too short for the two-byte table id. */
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
  /* Cleared first, so that a non-zero id[31] can only come from the call: the identifier's 32
     characters fill 0 to 31 and the terminator is at 32. */
  memset(id, 0, sizeof id);
  CHECK(t->GetMachineId(p, id) == 1);
  CHECK(id[31] != 0 && id[32] == 0);
  /* Read as a record, these bytes would name table 0x0201, which qfmt.dat does not have; the save
     is expected to succeed all the same. */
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

#if defined(_WIN32)
#define MODULE_FILE "qtelrec.dll"

/* A fresh folder below the temporary folder, named by the process. */
static int make_root(char* root, size_t size) {
  char temp[MAX_PATH];
  DWORD n = GetTempPathA(sizeof temp, temp);
  /* GetTempPathA returns 0 on failure and the needed size when the buffer is too small. The path
     it gives ends in a backslash, so the folder name is appended directly. */
  if (n == 0 || n >= sizeof temp) return 0;
  snprintf(root, size, "%sqtelrec-ctest-%lu", temp, (unsigned long)GetCurrentProcessId());
  return _mkdir(root) == 0;
}

/* The module reads the real registry and shell folders: this process's machine key goes to a
 * key of its own, which names <root>\ProgramData as the common application-data folder. */
static int redirect_machine_key(const char* root, HKEY* key) {
  char path[300], folder[600];
  HKEY folders;
  snprintf(path, sizeof path, "Software\\qtelrec-tests\\c%lu",
           (unsigned long)GetCurrentProcessId());
  /* The key is handed back open: main needs it until the redirection is undone. */
  if (RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, key, NULL) != 0)
    return 0;
  if (RegCreateKeyExA(*key,
                      "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                      0, NULL, 0, KEY_ALL_ACCESS, NULL, &folders, NULL) != 0)
    return 0;
  snprintf(folder, sizeof folder, "%s\\ProgramData", root);
  /* The size of a REG_SZ value includes its terminating zero, hence the extra byte. */
  RegSetValueExA(folders, "Common AppData", 0, REG_SZ, (const BYTE*)folder,
                 (DWORD)strlen(folder) + 1);
  RegCloseKey(folders);
  return RegOverridePredefKey(HKEY_LOCAL_MACHINE, *key) == 0;
}

static void* load_module(const char* path) { return (void*)LoadLibraryA(path); }
static void* find_symbol(void* module, const char* name) {
  return (void*)GetProcAddress((HMODULE)module, name);
}
static void unload_module(void* module) { FreeLibrary((HMODULE)module); }
#else
#define MODULE_FILE "libqtelrec.so"

static int make_root(char* root, size_t size) {
  /* An array rather than a pointer to a literal, since mkdtemp writes the chosen name into it. */
  char pattern[] = "/tmp/qtelrec-ctest-XXXXXX";
  if (mkdtemp(pattern) == NULL) return 0;
  snprintf(root, size, "%s", pattern);
  return setenv("QTELREC_SYSTEM_ROOT", root, 1) == 0;
}

/* RTLD_NOW makes an unresolved symbol fail the load itself instead of a later call in the middle
   of a check. */
static void* load_module(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* find_symbol(void* module, const char* name) { return dlsym(module, name); }
static void unload_module(void* module) { dlclose(module); }
#endif

int main(int argc, char** argv) {
  char root[400];
  char folder[512], module_path[600], data_path[600], command[700];
  void* module;
  void* (*factory)(const char16_t*);
#if defined(_WIN32)
  HKEY machine = NULL;
#endif

  if (argc != 2) {
    fprintf(stderr, "usage: %s MODULE\n", argv[0]);
    return 2;
  }
  if (!make_root(root, sizeof root)) return 2;
#if defined(_WIN32)
  /* Done before the module is loaded, so that its machine-wide registry reads already land in the
     test's own key. */
  if (!redirect_machine_key(root, &machine)) return 2;
#endif
  /* The module gets a private folder because its data files are looked for beside it; the copy
     keeps the tested build's own folder out of the run. */
  snprintf(folder, sizeof folder, "%s/module", root);
  snprintf(module_path, sizeof module_path, "%s/" MODULE_FILE, folder);
#if defined(_WIN32)
  if (_mkdir(folder) != 0 || !copy_file(argv[1], module_path)) return 2;
#else
  if (mkdir(folder, 0755) != 0 || !copy_file(argv[1], module_path)) return 2;
#endif
  snprintf(data_path, sizeof data_path, "%s/qfmt.dat", folder);
  if (!write_file(data_path, "t:5 n:int s:string b:binary f:bit\r\ntolva_public:9 type:byte\r\n"))
    return 2;
  /* Product 1 collects its public information from the machine, so no common data file has to be
     prepared. */
  snprintf(data_path, sizeof data_path, "%s/qctrl.dat", folder);
  if (!write_file(data_path, "[common]\r\nproduct=1\r\n")) return 2;

  module = load_module(module_path);
  CHECK(module != NULL);
  /* The symbol is stored through a void** because ISO C defines no conversion from an object
     pointer to a function pointer. */
  if (module != NULL) {
    *(void**)(&factory) = find_symbol(module, "GetExportInterface");
    CHECK(factory != NULL);
    if (factory != NULL) {
      /* The writer check comes first: it leaves the cache file that the sender check then clears. */
      check_record_writer(factory);
      check_report_sender(factory);
      check_record_decoder(factory);
      check_public_info(factory);
      CHECK(factory(u"not an identifier") == NULL);
    }
    /* Unloaded only after the checks have given up their objects, whose tables and code live in
       the module. */
    unload_module(module);
  }

#if defined(_WIN32)
  /* NULL restores the normal HKEY_LOCAL_MACHINE; this precedes closing and deleting the key it was
     redirected to. */
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, NULL);
  RegCloseKey(machine);
  snprintf(command, sizeof command, "Software\\qtelrec-tests\\c%lu",
           (unsigned long)GetCurrentProcessId());
  RegDeleteTreeA(HKEY_CURRENT_USER, command);
  snprintf(command, sizeof command, "rmdir /s /q \"%s\"", root);
#else
  snprintf(command, sizeof command, "rm -rf '%s'", root);
#endif
  /* Failed cleanup is only reported. The exit code is 0 when all checks passed, 1 when one failed,
     and 2 when the setup above did not succeed. */
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", root);
  printf("%d checks, %d failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
