// "check": reads the settings files beside the module with the module's own parsers and says,
// in words, what the module will do with them and what looks wrong. Exit status 1 when
// something is wrong.
#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "build_settings.h"
#include "env/cache_files.h"
#include "env/diagnostic_log.h"
#include "env/key_value_store.h"
#include "env/text.h"
#include "format/format_catalogue.h"
#include "format/format_check.h"
#include "host.h"
#include "platform/platform.h"

namespace qtelrec::host {

namespace {

using platform::Current;

// The file's bytes; false when it cannot be read.
bool ReadBytes(const std::string& path, std::string* bytes) {
  // The files beside the module, read as the module reads them: a link at the name is followed.
  return Current()->ReadInstalledFile(U16(path), 1u << 26, bytes) == platform::Status::kOk;
}

// Prints findings at once to standard output and counts those that are wrong, so each line stands
// under the heading its check printed just before. Say leaves the count alone; Wrong raises it,
// and one is enough to turn status() into 1.
class Report {
 public:
  void Say(const std::string& text) { std::cout << "  " << text << "\n"; }
  void Wrong(const std::string& text) {
    std::cout << "  WRONG: " << text << "\n";
    ++wrong_;
  }
  int status() const { return wrong_ == 0 ? 0 : 1; }
  int wrong() const { return wrong_; }

 private:
  int wrong_ = 0;
};

// Fills the catalogue that the later checks look tables up in, so it has to run first. When the
// file cannot be read the catalogue stays empty, and the later checks then find no table for any
// section.
void CheckFormats(const std::string& path, FormatCatalogue* catalogue, Report* report) {
  std::cout << "qfmt.dat (" << path << ")\n";
  std::string bytes;
  if (!ReadBytes(path, &bytes)) {
    report->Wrong("cannot be read: the module records nothing");
    return;
  }
  for (const FormatProblem& problem : CheckFormatsText(bytes, catalogue)) {
    report->Wrong(problem.text);
  }
  report->Say(std::to_string(catalogue->tables().size()) + " table(s) load");
}

// The edit distance of two names, ignoring letter case (for "did you mean").
size_t Distance(std::u16string_view a, std::u16string_view b) {
  // One row of the edit table is kept: after i letters of a, row[j] is the cost of turning them
  // into the first j letters of b. Row 0 is j insertions.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value at j - 1, which the loop has already overwritten by the time
    // it is needed; above saves the next one in the same way.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      bool same = AsciiLower(a[i - 1]) == AsciiLower(b[j - 1]);
      // The three terms are dropping a letter of a, adding a letter of b, and keeping or replacing
      // a letter. "prority" to "priority" costs 1; "servre1" to "server1" costs 2, since two
      // neighbours changing places count as two edits.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// " (did you mean X?)" for the nearest of the names within two edits, or nothing.
std::string Nearest(std::u16string_view name, const std::vector<std::u16string>& names) {
  const std::u16string* best = nullptr;
  // Starting at 3 with a strict comparison admits distances of 0 to 2, and a tie keeps the earlier
  // name.
  size_t best_distance = 3;
  for (const auto& candidate : names) {
    size_t d = Distance(name, candidate);
    // The second test drops a candidate that would have to be replaced entirely: any two-letter
    // name is within two edits of any other two-letter one.
    if (d < best_distance && d < candidate.size()) {
      best = &candidate;
      best_distance = d;
    }
  }
  return best == nullptr ? std::string() : " (did you mean " + U8(best->c_str()) + "?)";
}

// Whether a value is a whole decimal number as written, so that GetInt reads what it says.
bool IsWholeNumber(std::u16string_view value) {
  value = TrimWideSpace(value);
  // One sign is allowed, but a sign alone is not: +5 and -12 pass, while -, 1.5 and an empty value
  // fail.
  if (!value.empty() && (value.front() == u'+' || value.front() == u'-')) value.remove_prefix(1);
  if (value.empty()) return false;
  for (char16_t c : value) {
    if (c < u'0' || c > u'9') return false;
  }
  return true;
}

std::string Line(size_t number) { return "line " + std::to_string(number) + ": "; }

// Every section and key of qctrl.dat that the module does not read, with its line.
void CheckControlNames(const std::u16string& text, const FormatCatalogue& catalogue,
                       Report* report) {
  std::vector<std::u16string> sections = {u"common"};
  for (const TableFormat& table : catalogue.tables()) sections.push_back(table.name);
  // This list feeds the suggestions only; the test further down decides which keys of [common] are
  // known, so server1 and server2 stand here as samples of the serverN keys.
  const std::vector<std::u16string> common_keys = {u"product", u"validity", u"updateserver",
                                                   u"server1", u"server2"};
  const std::vector<std::u16string> table_keys = {u"priority", u"probability", u"unique"};
  const std::vector<std::u16string> integer_keys = {u"product", u"validity", u"priority",
                                                    u"probability", u"unique"};
  std::u16string section;
  KeyValueStore::Walk(text, &section, [&](const KeyValueStore::Line& line) {
    std::string at = Line(line.number);
    bool common = EqualsIgnoreAsciiCase(line.section, u"common");
    bool table = !common && catalogue.FindTableByName(line.section) != nullptr;
    if (line.header) {
      if (!common && !table) {
        report->Wrong(at + "[" + U8(std::u16string(line.section).c_str()) +
                      "] is neither [common] nor a table of qfmt.dat" +
                      Nearest(line.section, sections) + ": its keys are never read");
      }
      return;
    }
    if (!common && !table) return;  // said at its header
    std::u16string key(line.key);
    std::string shown = U8(key.c_str());
    bool known = false;
    if (common) {
      std::u16string lowered = AsciiLowerCopy(key);
      // CheckControl builds the key as server plus DecimalText(priority), so the number must be
      // spelled the same way here. server2 passes; server02 parses to 2, is written back as "2"
      // and fails, as does server+2.
      bool server = lowered.size() > 6 && lowered.compare(0, 6, u"server") == 0 &&
                    IsWholeNumber(lowered.substr(6)) &&
                    DecimalText(ParseDecimal32(lowered.substr(6))) == lowered.substr(6);
      known = server || EqualsIgnoreAsciiCase(key, u"product") ||
              EqualsIgnoreAsciiCase(key, u"validity") ||
              EqualsIgnoreAsciiCase(key, u"updateserver");
      // This key gets its own message, so it returns before the general one would report it again.
      if (EqualsIgnoreAsciiCase(key, u"updateversion")) {
        report->Wrong(at +
                      "updateversion is read from the downloaded qnetctrl.dat only: here it "
                      "is never read");
        return;
      }
    } else {
      for (const auto& k : table_keys) known = known || EqualsIgnoreAsciiCase(key, k);
    }
    if (!known) {
      report->Wrong(at + shown + " in [" + U8(std::u16string(line.section).c_str()) +
                    "] is not a key the module reads" +
                    Nearest(key, common ? common_keys : table_keys) + ": it is never read");
      return;
    }
    for (const auto& k : integer_keys) {
      if (EqualsIgnoreAsciiCase(key, k) && !IsWholeNumber(line.value)) {
        report->Wrong(at + shown + "=" + U8(std::u16string(line.value).c_str()) +
                      " is not a whole number: the module reads it as " +
                      std::to_string(ParseDecimal32(line.value)));
      }
    }
  });
}

// Every finding but an unreadable file lets the check go on, so one run shows all of them.
// *product_out is set only once the file is read; otherwise the caller's value stays.
void CheckControl(const std::string& path, const FormatCatalogue& catalogue, Report* report,
                  int32_t* product_out) {
  std::cout << "qctrl.dat (" << path << ")\n";
  std::string bytes;
  KeyValueStore control;
  if (!ReadBytes(path, &bytes)) {
    report->Wrong("cannot be read: no product, so every object's Init fails");
    return;
  }
  if (EndsLinesWithLineFeedOnly(bytes)) {
    report->Wrong("its lines end with a line feed alone: the file reads as one line");
  }
  std::u16string text;
  KeyValueStore::ReadText(U16(path), TextEncoding::kAnsi, &text, FileOrigin::kInstalled);
  std::u16string section;
  size_t bad = 0;
  // This walk has an empty callback: it serves only to learn whether the text is well formed and,
  // if not, the line where reading stops.
  if (!KeyValueStore::Walk(
          text, &section, [](const KeyValueStore::Line&) {}, &bad)) {
    report->Wrong(Line(bad) +
                  "is not [section] or key=value: it and the lines after it are "
                  "ignored");
  }
  CheckControlNames(text, catalogue, report);
  control.Parse(text);  // as the module loads it
  int32_t product = control.GetInt(u"common", u"product", 0);
  *product_out = product;
  if (product == 0) {
    report->Wrong("[common] has no product: every object's Init fails");
  } else {
    report->Say("product " + std::to_string(product));
  }
  report->Say("cache files are kept " + std::to_string(control.GetInt(u"common", u"validity", 60)) +
              " day(s)");
  for (const TableFormat& table : catalogue.tables()) {
    std::string name = platform::Utf16ToUtf8(table.name);
    // The priority picks the server: with none given it is 2, which looks up server2 in [common].
    // A missing server key falls back to the default address and counts as wrong.
    int32_t priority = control.GetInt(table.name, u"priority", 2);
    std::u16string key = u"server" + DecimalText(priority);
    std::string line = "table " + name + ": priority " + std::to_string(priority) + ", sent to ";
    if (control.GetString(u"common", key, u"").empty()) {
      report->Wrong(line + "the build-time default " +
                    platform::Utf16ToUtf8(settings::kDefaultCollectionUrl) + " (no " +
                    platform::Utf16ToUtf8(key) + " in [common])");
    } else {
      // The probability is out of 10000, and the division below gives whole percents: 2500 shows
      // as 25%, 1250 as 12%. At 10000 or more no percentage is added.
      int32_t p = control.GetInt(table.name, u"probability", 10000);
      report->Say(line + platform::Utf16ToUtf8(control.GetString(u"common", key, u"")) +
                  (p < 10000 ? ", " + std::to_string(p / 100) + "% of its files" : std::string()) +
                  (control.GetInt(table.name, u"unique", 0) != 0 ? ", one record kept" : ""));
    }
  }
}

void CheckDefaults(const std::string& path, const FormatCatalogue& catalogue, Report* report) {
  std::cout << "qfmtvalue.dat (" << path << ")\n";
  uint32_t attributes = 0;
  // The file is optional, so its absence is told with Say and leaves the exit status alone.
  if (Current()->GetAttributes(U16(path), &attributes) != platform::Status::kOk) {
    report->Say("missing: fields that SaveTextRecord's text leaves out get empty values");
    return;
  }
  std::u16string text;
  KeyValueStore::ReadText(U16(path), TextEncoding::kUtf16, &text, FileOrigin::kInstalled);
  std::u16string section;
  size_t values = 0, bad = 0;
  bool whole = KeyValueStore::Walk(
      text, &section,
      [&](const KeyValueStore::Line& line) {
        if (line.header) return;
        // Counts each key line, known or not, so the total can include values reported as never
        // used.
        ++values;
        const TableFormat* table = catalogue.FindTableByName(line.section);
        bool known = false;
        // The loop condition covers an unknown section as well: with a null table it never runs,
        // known stays false, and the null pointer then picks the message.
        for (size_t i = 0; table != nullptr && i < FieldCount(*table); ++i) {
          known = known || EqualsIgnoreAsciiCase(FieldAt(*table, i).name, line.key);
        }
        if (!known) {
          report->Wrong(Line(line.number) + "[" + U8(std::u16string(line.section).c_str()) + "] " +
                        U8(std::u16string(line.key).c_str()) + ": " +
                        (table == nullptr ? "no such table" : "no such field") +
                        ", so the value is never used");
        }
      },
      &bad);
  if (!whole) {
    report->Wrong(Line(bad) +
                  "cannot be read as UTF-16 key-value text (with its byte-order "
                  "mark): it and the lines after it are ignored");
  }
  report->Say(std::to_string(values) + " default value(s)");
}

// The data folders as the module makes them, for the user running this: the machine-wide data
// folder, and the product's cache folder made and written to.
void CheckDataFolders(int32_t product, Report* report) {
  std::cout << "data folders (for the user running this)\n";
  std::u16string base;
  // A failure here does not return: the module then keeps its data beside itself, so the cache
  // folder can still be usable and is tested next.
  platform::Status status = Current()->CommonAppDataFolder(true, &base);
  if (status != platform::Status::kOk || base.empty()) {
    report->Wrong("the machine-wide data folder " +
                  (base.empty() ? std::string() : ShownPath(base) + " ") + "cannot be made (" +
                  StatusText(status) + "): the module keeps its data beside itself instead");
  } else {
    report->Say("the machine-wide data folder: " + ShownPath(base));
  }
  if (product == 0) {
    report->Say("no product, so no cache folder to look at");
    return;
  }
  std::string problem = CacheFolderProblem(product);
  std::u16string folder = CacheFolder(product);
  if (!problem.empty() || folder.empty()) {
    report->Wrong("the cache folder of product " + std::to_string(product) + " cannot be used: " +
                  (problem.empty() ? std::string("it is not a plain folder") : problem));
    return;
  }
  std::u16string probe;
  // Permission to write is tried out rather than worked out from attributes: a temporary file is
  // made and then removed again. This check therefore touches the disk, if only briefly.
  platform::Status made = Current()->CreateTempFile(folder, u"qck", &probe);
  if (made != platform::Status::kOk) {
    report->Wrong("no file can be written in the cache folder " + ShownPath(folder) + " (" +
                  StatusText(made) + "): every save fails");
    return;
  }
  Current()->RemoveFile(probe);
  report->Say("the cache folder of product " + std::to_string(product) + ": " + ShownPath(folder) +
              " (made, and a file can be written there)");
}

// The order matters: CheckFormats fills the catalogue the next two read, and CheckControl sets the
// product the last one needs. product starts at 0, so an unreadable qctrl.dat makes
// CheckDataFolders stop after the machine-wide folder. No check is skipped because an earlier one
// failed.
int Check(Module& m, const Args&) {
  Report report;
  FormatCatalogue catalogue;
  CheckFormats(m.folder() + "qfmt.dat", &catalogue, &report);
  int32_t product = 0;
  CheckControl(m.folder() + "qctrl.dat", catalogue, &report, &product);
  CheckDefaults(m.folder() + "qfmtvalue.dat", catalogue, &report);
  CheckDataFolders(product, &report);
  std::cout << (report.wrong() == 0 ? "nothing looks wrong\n"
                                    : std::to_string(report.wrong()) + " thing(s) look wrong\n");
  return report.status();
}

}  // namespace

// Check lies in the unnamed namespace, so this entry in the list is how the rest of the program
// reaches it.
void AddCheckCommands(std::vector<Command>* commands) {
  commands->push_back({"check",
                       "say what the module will do with the settings files beside it and the "
                       "data folders, and what looks wrong (exit 1 then)",
                       Check,
                       0,
                       {}});
}

}  // namespace qtelrec::host
