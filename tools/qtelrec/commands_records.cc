// The commands of the records: writing, encoding, listing, decoding, sending and clearing.
#include <cstdint>
#include <cstdlib>
#include <iostream>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "cache_view.h"
#include "env/cache_files.h"
#include "host.h"
#include "qtelrec/qtelrec.h"

namespace qtelrec::host {

namespace {

// Adds the --int, --string, --binary and --fields values to a writer.
void AddValues(RecordWriter* w, const Args& a) {
  for (const auto& [kind, text] : a.values) {
    if (kind == "--fields") {
      if (w->AddFields(U16(text).c_str()) != 1)
        Fail("bad field text (a piece without \"=\"): " + text);
      continue;
    }
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) Fail(kind + " takes NAME=VALUE, not " + text);
    std::u16string name = U16(text.substr(0, eq));
    std::string value = text.substr(eq + 1);
    if (kind == "--int") {
      char* end = nullptr;
      long long n = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < INT32_MIN || n > INT32_MAX)
        Fail("not a 32-bit number: " + value);
      w->AddInt(name.c_str(), static_cast<int32_t>(n));
    } else if (kind == "--string") {
      w->AddString(name.c_str(), U16(value).c_str());
    } else {
      std::string bytes;
      if (!ParseHex(value, &bytes))
        Fail("bad hexadecimal for " + text.substr(0, eq) + ": " + value);
      w->AddBinary(name.c_str(), bytes.data(), static_cast<int32_t>(bytes.size()));
    }
  }
}

// The writer for TABLE with the values given, checked against the table's format.
void FillWriter(RecordWriter* w, const Args& a) {
  if (a.positional.size() < 2) Fail("a table name is needed");
  w->SetTable(U16(a.positional[1]).c_str());
  AddValues(w, a);
  if (w->Validate() != 1) {
    Fail("the record does not match table " + a.positional[1] +
         " (unknown table, a field without a value, or a value of the wrong kind)");
  }
}

RecordWriter* MakeWriter(Module& m) {
  return m.Make<RecordWriter>(QTELREC_ID_RECORD_WRITER, "RecordWriter");
}

ReportSender* MakeSender(Module& m) {
  return m.Make<ReportSender>(QTELREC_ID_REPORT_SENDER, "ReportSender");
}

std::string Encoding(RecordWriter* w) {
  return Hex(w->GetEncodedData(), static_cast<size_t>(w->GetEncodedSize()));
}

int Reply(const Args& a, RecordWriter* w, int result, const char* what) {
  std::string reply = OneLine(U8(w->GetReplyText()));
  Out(a) << what << (result == 1 ? ": accepted" : ": not delivered") << "\n";
  if (!reply.empty()) Out(a) << "reply: " << reply << "\n";
  return result == 1 ? 0 : 1;
}

int Save(Module& m, const Args& a) {
  if (a.positional.size() < 3) Fail("save needs TABLE and PAIRS");
  auto* save = m.Export<int(const char16_t*, const char16_t*)>("SaveTextRecord");
  if (save(U16(a.positional[1]).c_str(), U16(a.positional[2]).c_str()) != 1) {
    Fail("no cache file was written (unknown table, or the cache folder cannot be written)");
  }
  Out(a) << "saved a record of table " << a.positional[1] << "\n";
  return 0;
}

int Write(Module& m, const Args& a) {
  Held<RecordWriter> w{MakeWriter(m)};
  FillWriter(w.object, a);
  long count = 1;  // checked by the argument parser: 1 to 1000000
  if (auto it = a.options.find("--count"); it != a.options.end()) count = std::stol(it->second);
  for (long i = 0; i < count; ++i) {
    if (w->SaveToCache(a.unique ? 1 : 0) != 1) Fail("the cache file could not be written");
  }
  Out(a) << "cached " << w->GetEncodedSize() << " bytes: " << Encoding(w.object) << "\n";
  return 0;
}

int Encode(Module& m, const Args& a) {
  Held<RecordWriter> w{MakeWriter(m)};
  FillWriter(w.object, a);
  Out(a) << "valid; encoded as " << w->GetEncodedSize() << " bytes: " << Encoding(w.object) << "\n";
  return 0;
}

int Decode(Module& m, const Args& a) {
  if (a.positional.size() < 2) Fail("decode needs a file");
  Held<RecordDecoder> d{m.Make<RecordDecoder>(QTELREC_ID_RECORD_DECODER, "RecordDecoder")};
  if (d->DecodeFile(U16(a.positional[1]).c_str()) != 1)
    Fail("cannot read or decode " + a.positional[1]);
  if (a.json) {
    Out(a) << nlohmann::json{{"file", a.positional[1]}, {"decoded", U8(d->GetText())}}.dump(
                  -1, ' ', false, nlohmann::json::error_handler_t::replace)
           << "\n";
  } else {
    Out(a) << U8(d->GetText()) << "\n";
  }
  return 0;
}

int Send(Module& m, const Args& a) {
  std::u16string folder = CacheFolderOf(m, a);
  size_t before = ListCacheFiles(folder, u"*.ich").size();
  if (!a.json) ListCache(m, a, "before: ");
  Held<ReportSender> s{MakeSender(m)};
  std::u16string table = a.positional.size() > 1 ? U16(a.positional[1]) : std::u16string();
  // On a terminal, the files sent and remaining as the upload goes.
  std::atomic<bool> done{false};
  std::thread progress;
  if (StandardErrorIsTerminal() && !a.quiet) {
    progress = std::thread([&] {
      while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        size_t left = ListCacheFiles(folder, u"*.ich").size();
        std::cerr << "\rsent " << (before > left ? before - left : 0) << ", remaining " << left
                  << "   " << std::flush;
      }
      std::cerr << "\n";
    });
  }
  int result = s->SendCached(a.positional.size() > 1 ? table.c_str() : nullptr);
  done = true;
  if (progress.joinable()) progress.join();
  if (a.json) {
    size_t after = ListCacheFiles(folder, u"*.ich").size();
    Out(a) << nlohmann::json{{"result", result == 1 ? "accepted" : "refused"},
                             {"sent", before > after ? before - after : 0},
                             {"remaining", after},
                             {"reply", OneLine(U8(s->GetReplyText()))}}
                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
           << "\n";
    return result == 1 ? 0 : 1;
  }
  Out(a) << "SendCached: " << (result == 1 ? "every request accepted" : "a request was refused")
         << "\n";
  std::string reply = OneLine(U8(s->GetReplyText()));
  if (!reply.empty()) Out(a) << "last reply: " << reply << "\n";
  ListCache(m, a, "after: ");
  return result == 1 ? 0 : 1;
}

int SendFile(Module& m, const Args& a) {
  if (a.positional.size() < 2) Fail("send-file needs a cache file name");
  Held<ReportSender> s{MakeSender(m)};
  int result = s->SendFile(U16(a.positional[1]).c_str());
  Out(a) << a.positional[1] << (result == 1 ? ": accepted and deleted" : ": not sent") << "\n";
  return result == 1 ? 0 : 1;
}

int SendNow(Module& m, const Args& a) {
  Held<RecordWriter> w{MakeWriter(m)};
  FillWriter(w.object, a);
  return Reply(a, w.object, w->SendNow(), "SendNow");
}

int Schedule(Module& m, const Args& a) {
  auto it = a.options.find("--period");
  if (it == a.options.end()) Fail("schedule needs --period SECONDS");
  Held<RecordWriter> w{MakeWriter(m)};
  if (a.positional.size() < 2) Fail("a table name is needed");
  w->SetTable(U16(a.positional[1]).c_str());
  AddValues(w.object, a);
  int result = w->SendOnSchedule(static_cast<int32_t>(std::stol(it->second)));  // checked
  if (result == 1 && U8(w->GetReplyText()).empty()) {
    Out(a) << "SendOnSchedule: not due yet\n";
    return 0;
  }
  return Reply(a, w.object, result, "SendOnSchedule");
}

int Clear(Module& m, const Args& a) {
  Held<ReportSender> s{MakeSender(m)};
  int result = s->ClearCache();
  Out(a) << (result == 1 ? "cache cleared\n" : "some files could not be deleted\n");
  return result == 1 ? 0 : 1;
}

}  // namespace

void AddRecordCommands(std::vector<Command>* commands) {
  commands->insert(
      commands->end(),
      {
          {"save", "save TABLE PAIRS",
           "save a record from name=value&... text, the rest from the defaults", Save, 0},
          {"write",
           "write TABLE [--int N=V] [--string N=V] [--binary N=HEX] [--fields PAIRS] [--unique] "
           "[--count N]",
           "write a record with typed values into the cache (N times: a burst of the same event)",
           Write, kValueOptions | kUniqueOption | kCountOption},
          {"encode", "encode TABLE [values as for write]", "check a record and print its encoding",
           Encode, kValueOptions},
          {"list", "list [--folder DIR] [--summary]",
           "list the cache with each file's decoded text (--summary: per table)",
           [](Module& m, const Args& a) {
             ListCache(m, a, "");
             return 0;
           },
           kFolderOption | kSummaryOption},
          {"decode", "decode FILE", "decode a cache file (a path, or a name in the cache folder)",
           Decode},
          {"send", "send [TABLE]",
           "upload the cache (all tables, or one) and show the files before and after", Send,
           kFolderOption},
          {"send-file", "send-file NAME", "upload one cache file", SendFile},
          {"send-now", "send-now TABLE [values as for write]",
           "send a record at once, without the cache", SendNow, kValueOptions},
          {"schedule", "schedule TABLE --period SECONDS [values as for write]",
           "send a record once per period", Schedule, kValueOptions | kPeriodOption},
          {"clear", "clear", "delete every file of the cache folder", Clear},
      });
}

}  // namespace qtelrec::host
