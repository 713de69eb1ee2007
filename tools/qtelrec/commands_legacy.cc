// The commands of the legacy report channel and the security-product survey.
#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "host.h"
#include "qtelrec/qtelrec.h"

namespace qtelrec::host {

namespace {

int Queue(Module& m, const Args& a) {
  if (a.positional.size() < 3) Fail("legacy-queue needs KIND and the payload in hexadecimal");
  std::string bytes;
  if (!ParseHex(a.positional[2], &bytes)) Fail("bad hexadecimal: " + a.positional[2]);
  auto* queue = m.Export<int(int32_t, const void*, int32_t)>("LegacyQueueReport");
  if (queue(std::atoi(a.positional[1].c_str()), bytes.data(), static_cast<int32_t>(bytes.size())) !=
      1) {
    Fail("not queued (kind 1 takes 9 bytes, kinds 2 and 3 take 8)");
  }
  Out(a) << "queued a legacy report of kind " << a.positional[1] << "\n";
  return 0;
}

int Post(Module& m, const Args& a) {
  if (a.positional.size() < 2) Fail("legacy-post needs a kind");
  auto number = [&](size_t i) {
    if (a.positional.size() <= i) Fail("legacy-post: too few numbers");
    return static_cast<uint32_t>(std::strtoul(a.positional[i].c_str(), nullptr, 10));
  };
  int result = 0;
  if (a.positional[1] == "1") {
    auto* post = m.Export<int(uint32_t, uint32_t, uint32_t, uint32_t)>("LegacyPostReport1");
    m.Export<int()>("LegacyLoadIdentity")();
    result = post(number(2), number(3), number(4), number(5));
  } else if (a.positional[1] == "2") {
    auto* post = m.Export<int(uint32_t, uint32_t)>("LegacyPostReport2");
    m.Export<int()>("LegacyLoadIdentity")();
    result = post(number(2), number(3));
  } else {
    Fail("legacy-post takes kind 1 or 2");
  }
  Out(a) << "legacy report " << a.positional[1]
         << (result == 1 ? ": delivered or queued" : ": not delivered") << "\n";
  return result == 1 ? 0 : 1;
}

int Upload(Module& m, const Args& a) {
  auto* upload = m.Export<int(int32_t, QtTextBuffer*, int32_t*, int32_t*)>("LegacyUploadQueue");
  char16_t text[64] = {};
  QtTextBuffer time{text, 64, 0};
  int32_t sent = 0, failed = 0;
  int type = a.positional.size() > 1 ? std::atoi(a.positional[1].c_str()) : -1;
  if (upload(type, &time, &sent, &failed) != 1) Fail("no client-data folder for the queue");
  Out(a) << "sent " << sent << ", failed " << failed << ", server time \"" << U8(text) << "\"\n";
  return failed == 0 ? 0 : 1;
}

int Survey(Module& m, const Args& a) {
  auto* survey = m.Export<int(uint32_t, int32_t*)>("LegacyPostSurvey");
  int32_t time = 0;
  uint32_t value = a.positional.size() > 1
                       ? static_cast<uint32_t>(std::strtoul(a.positional[1].c_str(), nullptr, 10))
                       : 0;
  int result = survey(value, &time);
  Out(a) << "survey: "
         << (result == 1 ? "accepted, server time " + std::to_string(time)
                         : std::string("not delivered"))
         << "\n";
  return result == 1 ? 0 : 1;
}

}  // namespace

void AddLegacyCommands(std::vector<Command>* commands) {
  commands->insert(
      commands->end(),
      {
          {"legacy-queue", "legacy-queue KIND HEX",
           "queue a legacy report (kind 1: 9 bytes; 2 and 3: 8)", Queue},
          {"legacy-post", "legacy-post 1 A B C D | legacy-post 2 A B",
           "send a legacy report at once (kind 1 is queued when it cannot be sent)", Post},
          {"legacy-upload", "legacy-upload [TYPE]",
           "upload the legacy queue (all files, or one type)", Upload},
          {"survey", "survey [VALUE]", "survey the installed security products and send the result",
           Survey},
      });
}

}  // namespace qtelrec::host
