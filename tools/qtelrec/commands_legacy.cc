// The commands of the legacy report channel and the security-product survey.
#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "host.h"
#include "qtelrec/qtelrec.h"

namespace qtelrec::host {

namespace {

// The payload is parsed first, so bad hexadecimal is reported before the export is looked up. The
// template argument is the exact signature the export is called through and has to match the
// module's own.
int Queue(Module& m, const Args& a) {
  std::string bytes;
  if (!ParseHex(a.positional[2], &bytes)) FailUsage("bad hexadecimal: " + a.positional[2]);
  auto* queue = m.Export<int(int32_t, const void*, int32_t)>("LegacyQueueReport");
  // The range is the whole of int32, so a kind such as 7 is not stopped here. It reaches the
  // module, and a result other than 1 leads to the message below.
  int32_t kind = static_cast<int32_t>(UsageNumber(a.positional[1], INT32_MIN, INT32_MAX, "KIND"));
  if (queue(kind, bytes.data(), static_cast<int32_t>(bytes.size())) != 1) {
    Fail("not queued (kind 1 takes 9 bytes, kinds 2 and 3 take 8)");
  }
  Out(a) << "queued a legacy report of kind " << a.positional[1] << "\n";
  return 0;
}

// Index 0 of positional is the command's own name, so the kind is at 1 and the report's numbers
// start at 2. The lambda checks the presence of each number as it is asked for, which lets the two
// kinds share it.
int Post(Module& m, const Args& a) {
  auto number = [&](size_t i) {
    if (a.positional.size() <= i) FailUsage("legacy-post: too few numbers");
    return static_cast<uint32_t>(UsageNumber(a.positional[i], 0, UINT32_MAX, "each number"));
  };
  // The limit counts the name and the kind too: 2 + 4 numbers for kind 1, 2 + 2 for the rest. An
  // unknown kind with three numbers has 5 entries and is told of too many numbers before its kind
  // is looked at.
  size_t wanted = a.positional[1] == "1" ? 6 : 4;
  if (a.positional.size() > wanted) FailUsage("legacy-post: too many numbers");
  int result = 0;
  if (a.positional[1] == "1") {
    auto* post = m.Export<int(uint32_t, uint32_t, uint32_t, uint32_t)>("LegacyPostReport1");
    // The identity is loaded before the post in both branches, and before number() reads the
    // arguments. Its result is not used; only the result of the post decides the outcome.
    m.Export<int()>("LegacyLoadIdentity")();
    result = post(number(2), number(3), number(4), number(5));
  } else if (a.positional[1] == "2") {
    auto* post = m.Export<int(uint32_t, uint32_t)>("LegacyPostReport2");
    m.Export<int()>("LegacyLoadIdentity")();
    result = post(number(2), number(3));
  } else {
    FailUsage("legacy-post takes kind 1 or 2");
  }
  Out(a) << "legacy report " << a.positional[1]
         << (result == 1 ? ": delivered or queued" : ": not delivered") << "\n";
  return result == 1 ? 0 : 1;
}

int Upload(Module& m, const Args& a) {
  auto* upload = m.Export<int(int32_t, QtTextBuffer*, int32_t*, int32_t*)>("LegacyUploadQueue");
  // The 64 given to the buffer must match this array's length. The zero fill makes the server time
  // print as "" when the call writes none.
  char16_t text[64] = {};
  QtTextBuffer time{text, 64, 0};
  int32_t sent = 0, failed = 0;
  // Without TYPE the module gets -1, which stands for all files, so typing -1 has the same effect
  // as leaving the argument out.
  int32_t type =
      a.positional.size() > 1
          ? static_cast<int32_t>(UsageNumber(a.positional[1], INT32_MIN, INT32_MAX, "TYPE"))
          : -1;
  if (upload(type, &time, &sent, &failed) != 1) Fail("no client-data folder for the queue");
  Out(a) << "sent " << sent << ", failed " << failed << ", server time \"" << U8(text) << "\"\n";
  // The exit code follows the failures alone: an empty queue, with 0 sent and 0 failed, counts as
  // success.
  return failed == 0 ? 0 : 1;
}

// VALUE defaults to 0, and the server time is printed only for a result of 1, so the initial 0 is
// never shown as if it were a time.
int Survey(Module& m, const Args& a) {
  auto* survey = m.Export<int(uint32_t, int32_t*)>("LegacyPostSurvey");
  int32_t time = 0;
  uint32_t value = a.positional.size() > 1
                       ? static_cast<uint32_t>(UsageNumber(a.positional[1], 0, UINT32_MAX, "VALUE"))
                       : 0;
  int result = survey(value, &time);
  Out(a) << "survey: "
         << (result == 1 ? "accepted, server time " + std::to_string(time)
                         : std::string("not delivered"))
         << "\n";
  return result == 1 ? 0 : 1;
}

}  // namespace

// Queue and Post read positional[1] without a size check, so KIND has to stay a required argument.
// TYPE and VALUE are marked false, as optional, and their handlers test the size before reading.
void AddLegacyCommands(std::vector<Command>* commands) {
  commands->insert(commands->end(),
                   {
                       {"legacy-queue",
                        "queue a legacy report (kind 1: 9 bytes; 2 and 3: 8)",
                        Queue,
                        0,
                        {{"KIND", "1, 2 or 3"}, {"HEX", "the payload in hexadecimal"}}},
                       {"legacy-post",
                        "send a legacy report at once (kind 1 is queued when it cannot be sent)",
                        Post,
                        0,
                        {{"KIND", "1 (numbers A B C D) or 2 (numbers A B)"},
                         {"NUMBERS", "the report's numbers", true, true}}},
                       {"legacy-upload",
                        "upload the legacy queue (all files, or one type)",
                        Upload,
                        0,
                        {{"TYPE", "only the files of this type", false}}},
                       {"survey",
                        "survey the installed security products and send the result",
                        Survey,
                        0,
                        {{"VALUE", "the caller's value sent with it", false}}},
                   });
}

}  // namespace qtelrec::host
