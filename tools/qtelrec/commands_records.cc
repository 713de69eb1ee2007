// The commands of the records: writing, encoding, listing, decoding, sending and clearing.
#include <cstdint>
#include <cstdlib>
#include <iostream>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "cache_view.h"
#include "env/cache_files.h"
#include "env/text.h"
#include "format/field_types.h"
#include "host.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#include "qtelrec/qtelrec.h"

namespace qtelrec::host {

namespace {

namespace fs = std::filesystem;

// Adds the --int, --string, --binary and --fields values to a writer. An --int value beyond 32
// bits (checked against an int64 field, or --lenient) goes as decimal text, which the module
// reads for every number type: the interface's route for int64 values.
void AddValues(RecordWriter* w, const Args& a) {
  // Values go to the writer in the order given, so a repeated name reaches it more than once.
  for (const auto& [kind, text] : a.values) {
    if (kind == "--fields") {
      if (w->AddFields(U16(text).c_str()) != 1)
        FailUsage("--fields has a piece without \"=\": " + text);
      continue;
    }
    size_t eq = text.find('=');
    // The split is at the first "=", so a=b=c gives the name a and the value b=c. An "=" at
    // position 0 would leave an empty name and is refused; an empty value is allowed.
    if (eq == std::string::npos || eq == 0) FailUsage(kind + " takes NAME=VALUE, not " + text);
    std::u16string name = U16(text.substr(0, eq));
    std::string value = text.substr(eq + 1);
    if (kind == "--int") {
      char* end = nullptr;
      // strtoll sets errno on overflow but does not clear it on success, so a stale value would
      // make a good number look out of range.
      errno = 0;
      long long n = std::strtoll(value.c_str(), &end, 10);
      // 5 passes every test and goes as an int; 3000000000 is above INT32_MAX and goes as text.
      // Empty values and ones with trailing letters, such as 12x, also take the text route, which
      // leaves judging them to Validate.
      if (!value.empty() && *end == '\0' && errno == 0 && n >= INT32_MIN && n <= INT32_MAX) {
        w->AddInt(name.c_str(), static_cast<int32_t>(n));
      } else {
        w->AddString(name.c_str(), U16(value).c_str());
      }
    } else if (kind == "--string") {
      w->AddString(name.c_str(), U16(value).c_str());
    } else {
      // Every kind not matched above lands here, so a new value option needs its own branch or it
      // will be parsed as hexadecimal.
      std::string bytes;
      if (!ParseHex(value, &bytes))
        FailUsage("bad hexadecimal for " + text.substr(0, eq) + ": " + value);
      w->AddBinary(name.c_str(), bytes.data(), static_cast<int32_t>(bytes.size()));
    }
  }
}

// The writer for TABLE with the values given, checked against the table's format.
void FillWriter(const Module& m, RecordWriter* w, const Args& a) {
  w->SetTable(U16(a.positional[1]).c_str());
  AddValues(w, a);
  if (w->Validate() != 1) {
    // Size is looked at first because WhyNotValid gets only the module and the arguments, not the
    // writer, while the encoded size can be read from the writer even after Validate has failed.
    if (w->GetEncodedSize() > static_cast<int>(kMaxCacheFileSize)) {
      Fail("the record encodes to " + std::to_string(w->GetEncodedSize()) +
           " bytes, and a cache file holds at most " + std::to_string(kMaxCacheFileSize));
    }
    Fail(WhyNotValid(m, a));
  }
}

// This and MakeSender return raw pointers. Callers put them straight into a Held, which owns the
// object until the command ends.
RecordWriter* MakeWriter(Module& m) {
  return m.Make<RecordWriter>(QTELREC_ID_RECORD_WRITER, "RecordWriter");
}

ReportSender* MakeSender(Module& m) {
  return m.Make<ReportSender>(QTELREC_ID_REPORT_SENDER, "ReportSender");
}

// The pointer and the size both come from the writer's current state, so call this after
// FillWriter has accepted the record and before the writer changes.
std::string Encoding(RecordWriter* w) {
  return Hex(w->GetEncodedData(), static_cast<size_t>(w->GetEncodedSize()));
}

// A record sent at once: not delivered may be a wrong server in qctrl.dat.
int Reply(const Args& a, RecordWriter* w, int result, const char* what) {
  // The reply is text from a server, so it is brought onto one line and its control characters are
  // escaped before it reaches the terminal. It must be read after the send; callers pass the
  // send's result as an argument, which guarantees that order.
  std::string reply = platform::EscapeControls(OneLine(U8(w->GetReplyText())));
  Out(a) << what << (result == 1 ? ": accepted" : SeeCheck(": not delivered")) << "\n";
  if (!reply.empty()) Out(a) << "reply: " << reply << "\n";
  return result == 1 ? 0 : 1;
}

// No writer is involved here: table and pairs go to the export as text, and the module does the
// parsing and checking itself.
int Save(Module& m, const Args& a) {
  auto* save = m.Export<int(const char16_t*, const char16_t*)>("SaveTextRecord");
  if (save(U16(a.positional[1]).c_str(), U16(a.positional[2]).c_str()) != 1) {
    Fail(SeeCheck("no cache file was written (the module's reason is above)"));
  }
  Out(a) << "saved a record of table " << a.positional[1] << "\n";
  return 0;
}

int Write(Module& m, const Args& a) {
  Held<RecordWriter> w{MakeWriter(m)};
  FillWriter(m, w.object, a);
  long count = 1;  // checked by the argument parser: 1 to 1000000
  if (auto it = a.options.find("--count"); it != a.options.end()) count = std::stol(it->second);
  // The writer is filled once and saved repeatedly, so --count 3 stores the same encoding three
  // times. The first failure ends the command, and files saved before it stay in the cache.
  for (long i = 0; i < count; ++i) {
    if (w->SaveToCache(a.unique ? 1 : 0) != 1) {
      Fail(SeeCheck("the cache file could not be written (the module's reason is above)"));
    }
  }
  Out(a) << "cached " << w->GetEncodedSize() << " bytes: " << Encoding(w.object) << "\n";
  return 0;
}

// FillWriter ends the command for an invalid record, so reaching the output line is itself the
// proof of validity. Nothing is cached or sent.
int Encode(Module& m, const Args& a) {
  Held<RecordWriter> w{MakeWriter(m)};
  FillWriter(m, w.object, a);
  Out(a) << "valid; encoded as " << w->GetEncodedSize() << " bytes: " << Encoding(w.object) << "\n";
  return 0;
}

int Decode(Module& m, const Args& a) {
  const std::string& given = a.positional[1];
  // A path, or the name of a file in the cache folder (as the module's decoder takes it).
  bool bare = given.find_first_of("/\\") == std::string::npos;
  std::u16string path;
  if (bare) {
    // The name is appended directly, so CacheFolderOf has to return the folder with its trailing
    // separator.
    path = CacheFolderOf(m, a) + U16(given);
  } else {
    std::error_code ec;
    // The overload with an error code does not throw for a system error; it returns an empty path,
    // which is then handed to the reader like any other.
    path = U16(fs::absolute(fs::u8path(given), ec).u8string());
  }
  CachedFile file;
  CacheReader reader(m);
  switch (reader.Read(path, &file)) {
    // The first two cases have no break and rely on FailUsage not returning; otherwise control
    // would run on into the next case.
    case FileRead::kMissing:
      FailUsage("no file " + given +
                (bare ? " in the cache folder " + ShownPath(CacheFolderOf(m, a)) : ""));
    case FileRead::kNotAFile:
      FailUsage(ShownPath(path) + " is not a regular file");
    case FileRead::kRead:
      break;
  }
  // A file can be read and still not decode. That is a failure of the file rather than of the
  // usage, hence Fail and not FailUsage.
  if (!file.decodes) Fail(ShownPath(path) + " is not a cache file: " + file.problem);
  if (a.json) {
    nlohmann::json line = Json(file, file.name);
    // The key holds the argument as typed, so a script can match the output line to its request.
    // The replace handler in the dump turns invalid UTF-8 into replacement characters, where the
    // default would throw.
    line["file"] = given;
    Out(a) << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    Out(a) << platform::EscapeControls(file.text) << "\n";
  }
  return 0;
}

// What the module said about each file a send took up (through SetLogHandler).
struct Fates {
  struct File {
    std::string name;
    int code;
    std::string reason;
  };
  // The list keeps the events in order of arrival, and by_code holds the totals of the same
  // events. OnLine updates both together, so they agree.
  std::vector<File> files;
  std::map<int, size_t> by_code;
  // This separates a send with no events from a module that cannot report any; in both cases the
  // list above is empty.
  bool heard = false;  // the module has the handler

  // Codes that never occurred add nothing. A code listed twice would be counted twice.
  size_t Count(std::initializer_list<int> codes) const {
    size_t n = 0;
    for (int c : codes) {
      auto it = by_code.find(c);
      if (it != by_code.end()) n += it->second;
    }
    return n;
  }
};

// The module calls this for each log event, with the Fates given at registration as context.
// Events without a code of their own are ignored, so they affect neither the counts nor the last
// entry that SendFile reads.
void OnLine(void* context, const QtLogEvent* e) {
  if (e->code == QTELREC_EVENT_OTHER) return;
  auto* fates = static_cast<Fates*>(context);
  std::string subject = e->subject;
  // Only the part after the last separator is kept: cache/a.ich becomes a.ich. With no separator
  // find_last_of gives npos, and adding 1 wraps it to 0, so the whole subject is kept.
  fates->files.push_back({subject.substr(subject.find_last_of("/\\") + 1), e->code, e->reason});
  ++fates->by_code[e->code];
}

// The causes, their keys in --json, their words, and whether a wrong qfmt.dat or qctrl.dat
// can be behind them (a table left out, a probability or validity, a server, the product).
struct Cause {
  int code;
  const char* key;
  const char* words;
  bool settings;
};
// Which array a cause is in decides whether Send reports the file as dropped or kept. A code
// belongs in one array only, since CauseOf stops at the first match while the totals are taken
// from both. The keys are part of the --json output, so renaming one changes what scripts see.
constexpr Cause kDropped[] = {
    {QTELREC_EVENT_FILE_NO_TABLE, "no_table", "its table is not in qfmt.dat", true},
    {QTELREC_EVENT_FILE_PROBABILITY, "probability", "lost the probability draw", true},
    {QTELREC_EVENT_FILE_EXPIRED, "expired", "older than the validity", true},
    {QTELREC_EVENT_FILE_DAMAGED, "damaged", "damaged: empty or too large", false},
    {QTELREC_EVENT_FILE_CHECKSUM, "checksum", "damaged: its CRC-32 is not its name's", false},
};
// A file that was sent but not deleted is listed here and is also counted as sent. With three
// accepted files, one of them not deletable, the output is sent 3 and kept 1, so the figures need
// not add up to the number of files.
constexpr Cause kKept[] = {
    {QTELREC_EVENT_FILE_NOT_DELETED, "not_deleted", "sent, but it could not be deleted", false},
    {QTELREC_EVENT_FILE_UNREADABLE, "unreadable", "could not be read", false},
    {QTELREC_EVENT_FILE_REFUSED, "refused", "a request was refused", true},
    {QTELREC_EVENT_FILE_NOT_POSTED, "not_posted", "a request could not be posted", true},
    {QTELREC_EVENT_FILE_NO_HELPER, "no_helper", "no HTTP helper", false},
    {QTELREC_EVENT_FILE_NO_PUBLIC_INFO, "no_public_info", "no public-information record", true},
};

// The cause of a file's fate; null for sent and gone.
const Cause* CauseOf(int code) {
  // The pointer returned leads into a constant array and stays valid for the whole run. A code in
  // neither array also gives null.
  for (const Cause& c : kDropped) {
    if (c.code == code) return &c;
  }
  for (const Cause& c : kKept) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

// Sent and gone have no Cause and are worded here. A code that is in neither array prints as "?"
// instead of failing, so a new event shows up that way until it is added.
const char* WordsOf(int code) {
  if (code == QTELREC_EVENT_FILE_SENT) return "sent";
  if (code == QTELREC_EVENT_FILE_GONE) return "taken by another upload";
  const Cause* cause = CauseOf(code);
  return cause == nullptr ? "?" : cause->words;
}

// A null cause gives false, so sent, gone and unknown codes do not bring up the settings hint.
bool SettingsMayCause(int code) {
  const Cause* cause = CauseOf(code);
  return cause != nullptr && cause->settings;
}

// "2 (1 lost the probability draw, 1 older than the validity)", or "0".
template <size_t N>
std::string Counts(const Fates& fates, const Cause (&causes)[N], size_t* total) {
  // Causes with no files are left out, and the rest follow the order of the array. One file lost
  // to the draw and one expired give "2 (1: lost the probability draw, 1: older than the
  // validity)" and a total of 2.
  std::string parts;
  *total = 0;
  for (const Cause& c : causes) {
    size_t n = fates.Count({c.code});
    if (n == 0) continue;
    *total += n;
    parts += (parts.empty() ? "" : ", ") + std::to_string(n) + ": " + c.words;
  }
  return std::to_string(*total) + (parts.empty() ? "" : " (" + parts + ")");
}

template <size_t N>
nlohmann::json CountsJson(const Fates& fates, const Cause (&causes)[N]) {
  // Starting from an explicit object makes the result {} when no cause applies; a default json
  // value would print as null.
  nlohmann::json counts = nlohmann::json::object();
  for (const Cause& c : causes) {
    if (size_t n = fates.Count({c.code}); n > 0) counts[c.key] = n;
  }
  return counts;
}

// Sets the module's log handler for the life of one send, where the module has one.
class Listening {
 public:
  // The handler gets a bare pointer to the Fates, which must therefore outlive this object. Both
  // callers declare it in the enclosing scope. Where the export is absent set_ is null, heard
  // stays false and the send goes on without events.
  Listening(const Module& m, Fates* fates)
      : set_(m.OptionalExport<int(QtLogHandler, void*, int32_t)>("SetLogHandler")) {
    fates->heard = set_ != nullptr && set_(&OnLine, fates, QTELREC_LOG_DEBUG) == 1;
  }
  // Removing the handler here keeps the module from calling OnLine with a pointer to a Fates that
  // has gone.
  ~Listening() {
    if (set_ != nullptr) set_(nullptr, nullptr, QTELREC_LOG_OFF);
  }
  // A copy would remove the handler when it was destroyed, while the first object was still
  // listening.
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

 private:
  int (*set_)(QtLogHandler, void*, int32_t);
};

int Send(Module& m, const Args& a) {
  std::u16string folder = CacheFolderOf(m, a);
  // This count is taken before the upload because it is the base for the progress line, and for
  // the sent figure when the module reports no events.
  size_t before = ListCacheFiles(folder, u"*.ich").size();
  if (!a.json) ListCache(m, a, "before: ");
  Held<ReportSender> s{MakeSender(m)};
  std::u16string table = a.positional.size() > 1 ? U16(a.positional[1]) : std::u16string();
  // On a terminal, the files sent and remaining as the upload goes.
  std::atomic<bool> done{false};
  // The thread uses done, folder and before by reference, so it must be joined before they go out
  // of scope. It writes to standard error, which keeps the progress out of the command's output.
  std::thread progress;
  if (StandardErrorIsTerminal() && !a.quiet) {
    progress = std::thread([&] {
      while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Other processes may add files during the upload. With 5 before and 6 left, the unsigned
        // difference would wrap to a huge number, so it is shown as 0.
        size_t left = ListCacheFiles(folder, u"*.ich").size();
        std::cerr << "\rtaken " << (before > left ? before - left : 0) << ", remaining " << left
                  << "   " << std::flush;
      }
      std::cerr << "\n";
    });
  }
  Fates fates;
  int result = 0;
  {
    // The inner block ends the listening as soon as the call returns, so the counts below are read
    // from a Fates that no longer changes.
    Listening listening(m, &fates);
    // Null asks for all tables. Otherwise the pointer leads into table, which lives until the end
    // of the function.
    result = s->SendCached(a.positional.size() > 1 ? table.c_str() : nullptr);
  }
  // The flag is set before the join, or the thread would loop for ever. The join can wait for the
  // rest of a 500 ms sleep, and one last progress line may follow.
  done = true;
  if (progress.joinable()) progress.join();
  size_t after = ListCacheFiles(folder, u"*.ich").size();
  // Sent means accepted by a server; without the module's word, the files that went.
  size_t sent = fates.heard ? fates.Count({QTELREC_EVENT_FILE_SENT, QTELREC_EVENT_FILE_NOT_DELETED})
                            : (before > after ? before - after : 0);
  size_t dropped = 0, kept = 0;
  std::string dropped_text = Counts(fates, kDropped, &dropped);
  std::string kept_text = Counts(fates, kKept, &kept);
  // These are the kept causes that concern the request itself. Unreadable and not deleted are left
  // out, which lets the summary tell a failed request from a file that could not be read.
  bool refused = fates.Count({QTELREC_EVENT_FILE_REFUSED, QTELREC_EVENT_FILE_NOT_POSTED,
                              QTELREC_EVENT_FILE_NO_HELPER, QTELREC_EVENT_FILE_NO_PUBLIC_INFO}) > 0;
  std::string reply = platform::EscapeControls(OneLine(U8(s->GetReplyText())));
  if (a.json) {
    // The objects dropped and kept are present even when empty, while gone and files appear only
    // when there is something to count or --verbose asks for them.
    nlohmann::json line = {{"result", result == 1 ? "accepted" : "refused"},
                           {"sent", sent},
                           {"dropped", CountsJson(fates, kDropped)},
                           {"kept", CountsJson(fates, kKept)},
                           {"remaining", after},
                           {"reply", reply}};
    if (size_t gone = fates.Count({QTELREC_EVENT_FILE_GONE}); gone > 0) line["gone"] = gone;
    if (a.verbose) {
      nlohmann::json files = nlohmann::json::array();
      for (const auto& f : fates.files) {
        files.push_back({{"name", f.name}, {"fate", WordsOf(f.code)}, {"reason", f.reason}});
      }
      line["files"] = files;
    }
    Out(a) << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return result == 1 ? 0 : 1;
  }
  std::string summary = result == 1 ? "every request accepted"
                        : refused   ? "a request was not accepted"
                                    : "a file could not be read (it stays)";
  bool settings = false;  // a file stays for a cause that qctrl.dat can be behind
  // Only kept files are looked at, so a file dropped by the probability draw does not add the
  // hint, although its cause is marked as one the settings can be behind.
  for (const Cause& c : kKept) settings = settings || (c.settings && fates.Count({c.code}) > 0);
  std::ostream& out = Out(a);
  out << "SendCached: " << (settings ? SeeCheck(summary) : summary) << "\n";
  if (fates.heard) {
    out << "sent " << sent << ", dropped " << dropped_text << ", kept " << kept_text << "\n";
    if (a.verbose) {
      for (const auto& f : fates.files) {
        out << "  " << f.name << ": " << WordsOf(f.code) << " - " << f.reason << "\n";
      }
    }
  } else {
    out << "sent " << sent << "\n";
  }
  if (!reply.empty()) out << "last reply: " << reply << "\n";
  ListCache(m, a, "after: ");
  // The exit code follows the module's result and not the counts: dropped files alone do not make
  // it 1.
  return result == 1 ? 0 : 1;
}

int SendFile(Module& m, const Args& a) {
  Held<ReportSender> s{MakeSender(m)};
  Fates fates;
  int result = 0;
  {
    Listening listening(m, &fates);
    result = s->SendFile(U16(a.positional[1]).c_str());
  }
  Out(a) << a.positional[1];
  if (result == 1) {
    Out(a) << ": accepted and deleted\n";
  } else if (!fates.files.empty()) {
    // Several events may have arrived for the one file; the last one is taken as its final fate.
    // The empty case is tested first because back() on an empty vector is undefined.
    const Fates::File& f = fates.files.back();
    std::string why = std::string(WordsOf(f.code)) + " - " + f.reason;
    Out(a) << ": not sent: " << (SettingsMayCause(f.code) ? SeeCheck(why) : why) << "\n";
  } else {
    Out(a) << ": not sent\n";
  }
  return result == 1 ? 0 : 1;
}

int SendNow(Module& m, const Args& a) {
  Held<RecordWriter> w{MakeWriter(m)};
  FillWriter(m, w.object, a);
  return Reply(a, w.object, w->SendNow(), "SendNow");
}

int Schedule(Module& m, const Args& a) {
  auto it = a.options.find("--period");
  Held<RecordWriter> w{MakeWriter(m)};
  w->SetTable(U16(a.positional[1]).c_str());
  AddValues(w.object, a);
  // The iterator is used without a test against end(), so the argument parser must guarantee that
  // --period is present. This command does not go through FillWriter, and so does not call
  // Validate itself.
  int result = w->SendOnSchedule(static_cast<int32_t>(std::stol(it->second)));  // checked
  // A result of 1 with no reply text is taken to mean that nothing was sent this time. The test
  // has to come before Reply, which would print the same result as accepted.
  if (result == 1 && U8(w->GetReplyText()).empty()) {
    Out(a) << "SendOnSchedule: not due yet\n";
    return 0;
  }
  return Reply(a, w.object, result, "SendOnSchedule");
}

// Any result other than 1 gives exit code 1, and files deleted by then are not brought back.
int Clear(Module& m, const Args& a) {
  Held<ReportSender> s{MakeSender(m)};
  int result = s->ClearCache();
  Out(a) << (result == 1 ? "cache cleared\n" : "some files could not be deleted\n");
  return result == 1 ? 0 : 1;
}

}  // namespace

// The option masks decide what each handler may rely on: Write looks for --count, Schedule needs
// --period, and commands that call AddValues need kValueOptions. The TABLE argument is shared, so
// its help text is the same for each command that uses it.
void AddRecordCommands(std::vector<Command>* commands) {
  const Argument table{"TABLE", "the table's name, as qfmt.dat beside the module gives it"};
  commands->insert(
      commands->end(),
      {
          {"save",
           "save a record from name=value&... text, the rest from the defaults",
           Save,
           kLenientOption,
           {table, {"PAIRS", "name=value pieces joined by &, checked as --fields is"}}},
          {"write",
           "write a record with typed values into the cache (N times: a burst of the same event)",
           Write,
           kValueOptions | kUniqueOption | kCountOption,
           {table}},
          {"encode", "check a record and print its encoding", Encode, kValueOptions, {table}},
          {"list",
           "list the cache with each file's decoded text (--summary: per table)",
           [](Module& m, const Args& a) {
             // ListCache has a third parameter, a heading, so it is wrapped to fit the handler's
             // signature. The heading is empty here, where Send passes "before: " and "after: ".
             ListCache(m, a, "");
             return 0;
           },
           kFolderOption | kSummaryOption,
           {}},
          {"decode",
           "decode a cache file (a path, or a name in the cache folder)",
           Decode,
           0,
           {{"FILE", "a cache file: a path, or a name in the cache folder"}}},
          {"send",
           "upload the cache (all tables, or one); say what was sent, dropped and kept, and why",
           Send,
           kFolderOption,
           {{"TABLE", "only this table's files", false}}},
          {"send-file",
           "upload one cache file",
           SendFile,
           0,
           {{"NAME", "a cache file's name, without folder"}}},
          {"send-now", "send a record at once, without the cache", SendNow, kValueOptions, {table}},
          {"schedule",
           "send a record once per period",
           Schedule,
           kValueOptions | kPeriodOption,
           {table}},
          {"clear", "delete every file of the cache folder", Clear, 0, {}},
      });
}

}  // namespace qtelrec::host
