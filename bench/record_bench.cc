// Record benchmarks: SaveToCache through a loaded module beside the raw cost of writing the
// same bytes to a new file with open, write and close, and beside the floor of the same safe
// write (an unnamed file linked into place); encoding and decoding per second. Every write
// goes into the module's cache folder, emptied first, and the raw writes use names of the
// cache's own format and length. The ratios come from all the writes run in turn within each
// run (BM_WritesInTurn); the separate runs give each one's rate. Targets: SaveToCache within
// 1.5 times the raw write and within 1.1 times the floor.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "format/format_catalogue.h"
#include "format/record_buffer.h"
#include "platform/platform.h"
#include "qtelrec/qtelrec.h"

namespace {

namespace fs = std::filesystem;

constexpr char kFormats[] =
    "ten:42 a:int b:int c:int d:int64 e:string f:string g:string h:binary i:bit j:bit\r\n";
constexpr int kIterations = 10000;
// The write benchmarks run this many times each; their ratios compare medians.
constexpr int kRepetitions = 10;

std::string g_root;

void AddTenFields(qtelrec::RecordWriter* w, int i) {
  w->SetTable(u"ten");
  w->AddInt(u"a", i);
  w->AddInt(u"b", 1000);
  w->AddInt(u"c", -5);
  w->AddInt(u"d", 123456789);
  w->AddString(u"e", u"telemetry");
  w->AddString(u"f", u"an event of a program of the suite");
  w->AddString(u"g", u"x");
  w->AddBinary(u"h", "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  w->AddInt(u"i", 1);
  w->AddInt(u"j", 0);
}

struct Module {
  Module() {
    fs::create_directories(g_root + "/module");
    // QTELREC_BENCH_MODULE names another build of the module, to compare two in turn.
    const char* other = getenv("QTELREC_BENCH_MODULE");
    fs::copy_file(other != nullptr ? other : QTELREC_MODULE_FILE, g_root + "/module/libqtelrec.so",
                  fs::copy_options::overwrite_existing);
    std::ofstream(g_root + "/module/qfmt.dat") << kFormats;
    std::ofstream(g_root + "/module/qctrl.dat") << "[common]\r\nproduct=1\r\n";
    handle = dlopen((g_root + "/module/libqtelrec.so").c_str(), RTLD_NOW);
    auto factory =
        reinterpret_cast<void* (*)(const char16_t*)>(dlsym(handle, "GetExportInterface"));
    writer = static_cast<qtelrec::RecordWriter*>(factory(QTELREC_ID_RECORD_WRITER));
    writer->Init();
  }
  ~Module() {
    writer->Release();
    dlclose(handle);
  }
  void* handle;
  qtelrec::RecordWriter* writer;
};

Module& TheModule() {
  static Module module;
  return module;
}

// Empties a folder before a benchmark writes into it, so that every repetition of every write
// benchmark meets a folder of the same size.
void EmptyFolder(const std::string& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) fs::remove(e.path(), ec);
}

// The name of the i-th file of a raw benchmark, in the cache's own format and length
// ("<table>-<content CRC>-<seconds>-<tick>.ich"): the length of the names decides how many fit
// in a folder block, so a floor written with shorter names costs measurably less (about 10%
// on ext4) and compares another write.
void CacheStyleName(char* out, size_t size, const std::string& folder, int i) {
  static const unsigned seconds = static_cast<unsigned>(time(nullptr));
  std::snprintf(out, size, "%s/42-%x-%x-%x.ich", folder.c_str(),
                static_cast<unsigned>(i) * 2654435761u, seconds, static_cast<unsigned>(i) % 1000);
}

std::string CacheFolderOnDisk() {
  for (const auto& e : fs::recursive_directory_iterator(g_root + "/ProgramData")) {
    if (e.is_directory() && e.path().filename() == "qich") return e.path().string();
  }
  return std::string();
}

// The record's encoded bytes, as the raw writes write them.
std::string EncodedRecord() {
  qtelrec::RecordWriter* w = TheModule().writer;
  w->Reset();
  AddTenFields(w, 0);
  w->Validate();
  return std::string(reinterpret_cast<const char*>(w->GetEncodedData()),
                     static_cast<size_t>(w->GetEncodedSize()));
}

// The ways of writing one file that SaveToCache is measured against. Each is false when the
// file was not written.
enum class Write {
  kSaveToCache,    // through the module
  kRaw,            // open, write, close: no safety at all
  kUnnamedLink,    // an unnamed file linked into place once written, as the module links it
  kUnnamedByProc,  // the same linked through /proc on any kernel, to compare the two links
  kRename,         // a named temporary file renamed into place
};
constexpr int kWriteCount = static_cast<int>(Write::kRename) + 1;

bool WriteOne(Write how, const std::string& folder, const std::string& bytes, int i) {
  if (how == Write::kSaveToCache) {
    qtelrec::RecordWriter* w = TheModule().writer;
    w->Reset();
    AddTenFields(w, i);
    return w->SaveToCache(0) == 1;
  }
  char name[512];
  CacheStyleName(name, sizeof name, folder, i);
  const auto size = static_cast<ssize_t>(bytes.size());
  if (how == Write::kRaw) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == size;
    return close(fd) == 0 && ok;
  }
  if (how == Write::kRename) {
    char temp[512];
    std::snprintf(temp, sizeof temp, "%s/t%x.tmp", folder.c_str(), static_cast<unsigned>(i));
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == size;
    return close(fd) == 0 && ok && rename(temp, name) == 0;
  }
  int fd = open(folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
  bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == size;
  bool linked = how == Write::kUnnamedLink && linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0;
  if (ok && !linked) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    linked = linkat(AT_FDCWD, proc, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
  }
  return close(fd) == 0 && ok && linked;
}

// One way of writing, 10,000 files into the module's cache folder per run.
void WriteFiles(benchmark::State& state, Write how) {
  std::string bytes = EncodedRecord();
  std::string folder = CacheFolderOnDisk();  // the same folder as SaveToCache's
  EmptyFolder(folder);
  int i = 0;
  for (auto _ : state) {
    if (!WriteOne(how, folder, bytes, i++)) state.SkipWithError("write failed");
  }
}
void BM_SaveToCache(benchmark::State& state) { WriteFiles(state, Write::kSaveToCache); }
void BM_RawFileWrite(benchmark::State& state) { WriteFiles(state, Write::kRaw); }
void BM_RawUnnamedAndLink(benchmark::State& state) { WriteFiles(state, Write::kUnnamedLink); }
void BM_RawUnnamedAndProcLink(benchmark::State& state) { WriteFiles(state, Write::kUnnamedByProc); }
void BM_RawWriteAndRename(benchmark::State& state) { WriteFiles(state, Write::kRename); }
BENCHMARK(BM_SaveToCache)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RawFileWrite)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RawUnnamedAndLink)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RawUnnamedAndProcLink)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RawWriteAndRename)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// The ratios: every way of writing in turn, 200 files each, ten turns per run into a folder
// emptied first. The machine drifts by 10% and more over seconds, which the medians of
// separate runs of 0.3 s each carry into their ratios; turns of a few milliseconds weigh it
// on all alike. Counters: the time of each way over the raw write's and over the floor's.
// The seconds of each way, by Write, for the summary.
double g_in_turn[kWriteCount];

void BM_WritesInTurn(benchmark::State& state) {
  constexpr int kTurn = 200;
  constexpr int kTurns = 10;
  std::string bytes = EncodedRecord();
  std::string folder = CacheFolderOnDisk();
  double* seconds = g_in_turn;
  for (int k = 0; k < kWriteCount; ++k) seconds[k] = 0;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    EmptyFolder(folder);
    state.ResumeTiming();
    for (int turn = 0; turn < kTurns; ++turn) {
      for (int k = 0; k < kWriteCount; ++k) {
        auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < kTurn; ++n) {
          if (!WriteOne(static_cast<Write>(k), folder, bytes, i++)) {
            state.SkipWithError("write failed");
          }
        }
        seconds[k] +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    }
  }
  auto at = [&](Write how) { return seconds[static_cast<int>(how)]; };
  state.counters["save/raw"] = at(Write::kSaveToCache) / at(Write::kRaw);
  state.counters["save/floor"] = at(Write::kSaveToCache) / at(Write::kUnnamedLink);
  state.counters["floor/raw"] = at(Write::kUnnamedLink) / at(Write::kRaw);
}
// 15 runs: 30,000 files of each way.
BENCHMARK(BM_WritesInTurn)->Iterations(15)->Unit(benchmark::kMillisecond);

// What SaveToCache does before it touches the disk: the values handed over and encoded.
void BM_FillAndEncode(benchmark::State& state) {
  qtelrec::RecordWriter* w = TheModule().writer;
  int i = 0;
  for (auto _ : state) {
    w->Reset();
    AddTenFields(w, i++);
    if (w->Validate() != 1) state.SkipWithError("Validate failed");
  }
}
BENCHMARK(BM_FillAndEncode);

struct Catalogue {
  Catalogue() {
    catalogue.ParseText(qtelrec::platform::AnsiToUtf16(kFormats));
    record.SetCatalogue(&catalogue);
  }
  void Fill(int i) {
    record.Clear();
    record.SetTableName(u"ten");
    record.AddNumber(u"a", i);
    record.AddNumber(u"b", 1000);
    record.AddNumber(u"c", -5);
    record.AddNumber(u"d", 123456789);
    record.AddText(u"e", u"telemetry");
    record.AddText(u"f", u"an event of a program of the suite");
    record.AddText(u"g", u"x");
    record.AddBytes(u"h", "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    record.AddNumber(u"i", 1);
    record.AddNumber(u"j", 0);
  }
  qtelrec::FormatCatalogue catalogue;
  qtelrec::RecordBuffer record;
};

void BM_Encode(benchmark::State& state) {
  Catalogue c;
  int i = 0;
  for (auto _ : state) {
    c.Fill(i++);
    if (!c.record.Encode()) state.SkipWithError("encode failed");
  }
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& state) {
  Catalogue c;
  c.Fill(7);
  c.record.Encode();
  qtelrec::FieldValueList values;
  for (auto _ : state) {
    if (!qtelrec::DecodeRecord(c.catalogue, c.record.EncodedData(), c.record.EncodedSize(),
                               &values)) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_Decode);

// A qfmt.dat of 2 MiB: as many short tables as fit, each line "tNNNNN:id a:int b:string".
std::u16string LargeFormats() {
  std::string text;
  for (uint32_t i = 1; text.size() < (2u << 20) - 64 && i < 65536; ++i) {
    text += "t" + std::to_string(i) + ":" + std::to_string(i) + " a:int b:string\r\n";
  }
  return qtelrec::platform::AnsiToUtf16(text);
}

void BM_LoadLargeFormats(benchmark::State& state) {
  std::u16string text = LargeFormats();
  size_t tables = 0;
  for (auto _ : state) {
    qtelrec::FormatCatalogue catalogue;
    catalogue.ParseText(text);
    tables = catalogue.tables().size();
  }
  state.counters["tables"] = static_cast<double>(tables);
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LoadLargeFormats)->Unit(benchmark::kMillisecond)->Iterations(1);

// Keeps each run's time per iteration for the ratios printed at the end.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) seconds[run.benchmark_name()] = run.GetAdjustedRealTime() * 1e-9;
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (fs::temp_directory_path() / "qtelrec-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  g_root = pattern;
  setenv("QTELREC_SYSTEM_ROOT", g_root.c_str(), 1);
  // Repetitions of the write benchmarks run interleaved in random order, so that a drift of
  // the machine or the file system over the run weighs on each of them alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The median of a repeated benchmark, else its one run.
  auto time = [&](const char* prefix) {
    double any = 0;
    for (const auto& [name, s] : reporter.seconds) {
      if (name.rfind(prefix, 0) != 0) continue;
      if (name.size() > 7 && name.compare(name.size() - 7, 7, "_median") == 0) return s;
      if (any == 0 && name.find('_', std::string(prefix).size()) == std::string::npos) any = s;
    }
    return any;
  };
  double save = time("BM_SaveToCache"), raw = time("BM_RawFileWrite");
  double raw_link = time("BM_RawUnnamedAndLink");
  double proc_link = time("BM_RawUnnamedAndProcLink");
  double raw_rename = time("BM_RawWriteAndRename");
  double encode = time("BM_Encode"), decode = time("BM_Decode");
  double fill = time("BM_FillAndEncode");
  if (save > 0 && raw > 0 && raw_link > 0 && proc_link > 0 && raw_rename > 0) {
    std::printf(
        "files/s, medians of separate runs: SaveToCache %.0f; raw open+write+close %.0f; "
        "unnamed file + link %.0f (through /proc %.0f); write + rename %.0f\n",
        1 / save, 1 / raw, 1 / raw_link, 1 / proc_link, 1 / raw_rename);
  }
  if (fill > 0 && save > 0) {
    std::printf("of a SaveToCache, %.2f us hand over and encode the values\n", fill * 1e6);
  }
  const double* t = g_in_turn;
  auto at = [&](Write how) { return t[static_cast<int>(how)]; };
  if (at(Write::kRaw) > 0 && at(Write::kUnnamedLink) > 0) {
    std::printf(
        "in turn: SaveToCache takes %.2fx the raw write (target 1.5x or less) and %.2fx the "
        "unnamed file + link, the floor of the same safe write (target 1.1x or less); the "
        "floor takes %.2fx the raw write, linked through /proc %.2fx, write + rename %.2fx\n",
        at(Write::kSaveToCache) / at(Write::kRaw),
        at(Write::kSaveToCache) / at(Write::kUnnamedLink),
        at(Write::kUnnamedLink) / at(Write::kRaw), at(Write::kUnnamedByProc) / at(Write::kRaw),
        at(Write::kRename) / at(Write::kRaw));
  }
  if (encode > 0 && decode > 0) {
    std::printf("encode: %.0f records/s; decode: %.0f records/s\n", 1 / encode, 1 / decode);
  }
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
