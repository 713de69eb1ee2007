/* A C caller built against the installed package (through pkg-config), for the sample settings
 * (share/qtelrec/): prints a fresh machine identifier, then sends one record of table
 * "daily_status" at once through the raw C view. Its "int64" field takes a value beyond 32 bits
 * as decimal text (AddString): every number type reads decimal text. */
#include <qtelrec/qtelrec.h>
#include <stdio.h>

int main(void) {
  QtPublicInfo* info = (QtPublicInfo*)GetExportInterface(QTELREC_ID_PUBLIC_INFO);
  QtRecordWriter* writer = (QtRecordWriter*)GetExportInterface(QTELREC_ID_RECORD_WRITER);
  char16_t id[33] = {0};
  int i;
  if (info == NULL || info->table->Init(info) != 1 || info->table->GetMachineId(info, id) != 1) {
    fprintf(stderr, "no machine identifier\n");
    return 1;
  }
  info->table->Release(info);
  for (i = 0; i < 32; ++i) putchar((char)id[i]);
  putchar('\n');
  if (writer == NULL || writer->table->Init(writer) != 1) {
    fprintf(stderr, "no record writer (is qctrl.dat beside the module? see qtelrec check)\n");
    return 1;
  }
  writer->table->SetTable(writer, u"daily_status");
  writer->table->AddInt(writer, u"state", 1);
  writer->table->AddString(writer, u"lastreporttime", u"5000000000");
  if (writer->table->SendNow(writer) != 1) {
    fprintf(stderr, "not delivered\n");
    writer->table->Release(writer);
    return 1;
  }
  writer->table->Release(writer);
  puts("delivered");
  return 0;
}
