// "check": reads the settings files beside the module with the module's own parsers and says,
// in words, what the module will do with them and what looks wrong. Exit status 1 when
// something is wrong.
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "build_settings.h"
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
  return Current()->ReadFile(U16(path), 1u << 26, bytes) == platform::Status::kOk;
}

// Lines end with a carriage return; a file with line feeds and none is one line.
bool EndsLinesWithLineFeedOnly(const std::string& bytes) {
  return bytes.find('\r') == std::string::npos && bytes.find('\n') != std::string::npos &&
         bytes.find('\n') + 1 < bytes.size();
}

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

void CheckControl(const std::string& path, const FormatCatalogue& catalogue, Report* report) {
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
  if (!control.Load(U16(path), TextEncoding::kAnsi)) {
    report->Wrong("a line is not [section] or key=value: the lines after it are ignored");
  }
  int32_t product = control.GetInt(u"common", u"product", 0);
  if (product == 0) {
    report->Wrong("[common] has no product: every object's Init fails");
  } else {
    report->Say("product " + std::to_string(product));
  }
  report->Say("cache files are kept " + std::to_string(control.GetInt(u"common", u"validity", 60)) +
              " day(s)");
  for (const TableFormat& table : catalogue.tables()) {
    std::string name = platform::Utf16ToUtf8(table.name);
    int32_t priority = control.GetInt(table.name, u"priority", 2);
    std::u16string key = u"server" + DecimalText(priority);
    std::string line = "table " + name + ": priority " + std::to_string(priority) + ", sent to ";
    if (control.GetString(u"common", key, u"").empty()) {
      report->Wrong(line + "the build-time default " +
                    platform::Utf16ToUtf8(settings::kDefaultCollectionUrl) + " (no " +
                    platform::Utf16ToUtf8(key) + " in [common])");
    } else {
      int32_t p = control.GetInt(table.name, u"probability", 10000);
      report->Say(line + platform::Utf16ToUtf8(control.GetString(u"common", key, u"")) +
                  (p < 10000 ? ", " + std::to_string(p / 100) + "% of its files" : std::string()) +
                  (control.GetInt(table.name, u"unique", 0) != 0 ? ", one record kept" : ""));
    }
  }
}

void CheckDefaults(const std::string& path, const FormatCatalogue& catalogue, Report* report) {
  std::cout << "qfmtvalue.dat (" << path << ")\n";
  KeyValueStore defaults;
  uint32_t attributes = 0;
  if (Current()->GetAttributes(U16(path), &attributes) != platform::Status::kOk) {
    report->Say("missing: fields that SaveTextRecord's text leaves out get empty values");
    return;
  }
  if (!defaults.Load(U16(path), TextEncoding::kUtf16)) {
    report->Wrong(
        "cannot be read as UTF-16 key-value text: the lines after the first bad one "
        "are ignored");
  }
  size_t values = 0;
  for (const auto& [section, keys] : defaults.entries()) {
    const TableFormat* table = catalogue.FindTableByName(section);
    for (const auto& [key, value] : keys) {
      ++values;
      bool known = false;
      for (size_t i = 0; table != nullptr && i < FieldCount(*table); ++i) {
        known = known || EqualsIgnoreAsciiCase(FieldAt(*table, i).name, key);
      }
      if (!known) {
        report->Wrong("[" + platform::Utf16ToUtf8(section) + "] " + platform::Utf16ToUtf8(key) +
                      ": " + (table == nullptr ? "no such table" : "no such field") +
                      ", so the value is never used");
      }
    }
  }
  report->Say(std::to_string(values) + " default value(s)");
}

int Check(Module& m, const Args&) {
  Report report;
  FormatCatalogue catalogue;
  CheckFormats(m.folder() + "qfmt.dat", &catalogue, &report);
  CheckControl(m.folder() + "qctrl.dat", catalogue, &report);
  CheckDefaults(m.folder() + "qfmtvalue.dat", catalogue, &report);
  std::cout << (report.wrong() == 0 ? "nothing looks wrong\n"
                                    : std::to_string(report.wrong()) + " thing(s) look wrong\n");
  return report.status();
}

}  // namespace

void AddCheckCommands(std::vector<Command>* commands) {
  commands->push_back({"check", "check",
                       "say what the module will do with the settings files beside it, and what "
                       "looks wrong (exit 1 then)",
                       Check});
}

}  // namespace qtelrec::host
