// The commands of the machine identifier and the public-information record.
#include <iostream>

#include "cache_view.h"
#include "host.h"
#include "qtelrec/qtelrec.h"

namespace qtelrec::host {

namespace {

// GetMachineId is given no length, so the 33 units declared here must hold everything it writes,
// terminator included. The zero fill keeps the text terminated even where nothing is written.
int MachineId(Module& m, const Args& a) {
  Held<PublicInfo> p{m.Make<PublicInfo>(QTELREC_ID_PUBLIC_INFO, "PublicInfo")};
  char16_t id[33] = {};
  p->GetMachineId(id);
  Out(a) << U8(id) << "\n";
  return 0;
}

// The word show is handled before the hexadecimal parse, and the parse comes before the object is
// made, so a bad argument ends the command without touching the module. FailUsage must not return,
// since the bytes are used right after it. Four hexadecimal digits give a record of two bytes.
int PublicInfoCommand(Module& m, const Args& a) {
  if (a.positional[1] == "show") return ShowPublicInfo(m, a);
  std::string bytes;
  if (!ParseHex(a.positional[1], &bytes)) FailUsage("bad hexadecimal: " + a.positional[1]);
  Held<PublicInfo> p{m.Make<PublicInfo>(QTELREC_ID_PUBLIC_INFO, "PublicInfo")};
  if (p->SavePublicInfo(bytes.data(), static_cast<int32_t>(bytes.size())) != 1) {
    Fail("the common data file could not be written");
  }
  Out(a) << "stored " << bytes.size() << " bytes of public information\n";
  return 0;
}

}  // namespace

void AddInfoCommands(std::vector<Command>* commands) {
  commands->insert(
      commands->end(),
      {
          {"machine-id", "print a fresh machine identifier", MachineId, 0, {}},
          {"public-info",
           "store the public-information record (products other than 1), or show the stored one",
           PublicInfoCommand,
           0,
           {{"RECORD", "the record in hexadecimal, or show"}}},
      });
}

}  // namespace qtelrec::host
