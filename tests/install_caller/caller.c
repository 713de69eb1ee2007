/* A tiny caller built against the installed package: makes a PublicInfo object and prints a
 * fresh machine identifier. */
#include <qtelrec/qtelrec.h>
#include <stdio.h>

int main(void) {
  QtPublicInfo* info = (QtPublicInfo*)GetExportInterface(QTELREC_ID_PUBLIC_INFO);
  char16_t id[33] = {0};
  int i;
  if (info == NULL || info->table->Init(info) != 1 || info->table->GetMachineId(info, id) != 1) {
    fprintf(stderr, "no machine identifier\n");
    return 1;
  }
  info->table->Release(info);
  for (i = 0; i < 32; ++i) putchar((char)id[i]);
  putchar('\n');
  return 0;
}
