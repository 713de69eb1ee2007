#include "capture/record_writer.h"

#include <set>

#include "delivery/delivery_control.h"
#include "delivery/module_copy.h"
#include "delivery/report_schedule.h"
#include "env/cache_files.h"
#include "env/diagnostic_log.h"
#include "env/locations.h"
#include "env/no_throw.h"
#include "env/text.h"
#include "format/default_values.h"

namespace qtelrec {

namespace {

// Walks "name=value&name=value" text: empty pieces are skipped, name and value lose white
// space at both ends. Stops at the first piece without "=" and returns false; true when the
// whole text was taken.
bool WalkPairs(std::u16string_view text,
               const std::function<void(std::u16string_view, std::u16string_view)>& pair) {
  while (true) {
    size_t amp = text.find(u'&');
    std::u16string_view piece = text.substr(0, amp);
    if (!piece.empty()) {
      size_t eq = piece.find(u'=');
      if (eq == std::u16string_view::npos) return false;
      pair(TrimWideSpace(piece.substr(0, eq)), TrimWideSpace(piece.substr(eq + 1)));
    }
    if (amp == std::u16string_view::npos) return true;
    text.remove_prefix(amp + 1);
  }
}

}  // namespace

void RecordWriterImpl::DeleteSelf() { delete this; }

int RecordWriterImpl::Init() {
  return NoThrow(0, [&] {
    ProductBinding binding;
    if (!BindProduct(&binding, "RecordWriter")) return 0;
    cache_folder_ = CacheFolder(binding.product);
    if (cache_folder_.empty() && LogEnabled(LogLevel::kError)) {
      LogLine(LogLevel::kError, "init", u"",
              "RecordWriter: no cache folder, so no record can be saved: " +
                  CacheFolderProblem(binding.product));
    }
    catalogue_ = binding.catalogue;
    control_ = binding.control;
    record_.SetCatalogue(catalogue_);
    return 1;
  });
}

void RecordWriterImpl::Release() { DeleteSelf(); }

void RecordWriterImpl::SetTable(const char16_t* table) {
  NoThrowVoid([&] {
    table_name_ = std::u16string(FromCString(table));
    record_.SetTableName(table_name_);
  });
}

int RecordWriterImpl::AddFields(const char16_t* pairs) {
  return NoThrow(0, [&] {
    return WalkPairs(FromCString(pairs),
                     [&](std::u16string_view name, std::u16string_view value) {
                       record_.AddText(name, value);
                     })
               ? 1
               : 0;
  });
}

int RecordWriterImpl::AddInt(const char16_t* name, int32_t value) {
  return NoThrow(0, [&] {
    record_.AddNumber(FromCString(name), value);
    return 1;
  });
}

int RecordWriterImpl::AddString(const char16_t* name, const char16_t* text) {
  return NoThrow(0, [&] {
    record_.AddText(FromCString(name), FromCString(text));
    return 1;
  });
}

int RecordWriterImpl::AddBinary(const char16_t* name, const void* bytes, int32_t count) {
  return NoThrow(0, [&] {
    // A null pointer or a negative count gives no bytes rather than a read out of bounds.
    record_.AddBytes(FromCString(name), bytes, count > 0 ? static_cast<size_t>(count) : 0);
    return 1;
  });
}

int RecordWriterImpl::SaveToCache(int32_t force_unique) {
  return NoThrow(0, [&] {
    // Says why the record is not saved; the reason is worked out only when the log takes it.
    auto refused = [&](const auto& why) {
      if (LogEnabled(LogLevel::kError)) {
        LogLine(LogLevel::kError, "save", u"",
                "the record of table " + platform::Utf16ToUtf8(table_name_) +
                    " is not saved: " + why());
      }
      return 0;
    };
    if (catalogue_ == nullptr || control_ == nullptr) {
      return refused([] { return std::string("the writer's Init did not succeed"); });
    }
    const TableFormat* table = catalogue_->FindTableByName(table_name_);
    if (table == nullptr) {
      return refused(
          [] { return "there is no such table in " + PathText(ModuleFolder() + u"qfmt.dat"); });
    }
    if (!record_.Encode()) return refused([&] { return record_.EncodeProblem(); });
    // A record the upload could never read back is refused, not cached to be lost.
    if (record_.EncodedSize() > kMaxCacheFileSize) {
      return refused([&] {
        return "it encodes to " + std::to_string(record_.EncodedSize()) +
               " bytes, and a cache file holds at most " + std::to_string(kMaxCacheFileSize);
      });
    }
    // A link or a file where the cache folder should be gave none at Init: looked for again.
    if (cache_folder_.empty()) cache_folder_ = CacheFolder(control_->GetProduct());
    if (cache_folder_.empty()) {
      return refused([&] {
        return "there is no cache folder: " + CacheFolderProblem(control_->GetProduct());
      });
    }
    // A cache folder replaced by a link since Init takes nothing: the unique rule's deletes
    // check the folder, and the new file's write refuses a linked folder.
    if (force_unique != 0 || control_->IsUnique(table_name_) != 0) {
      std::vector<std::u16string> deleted;
      DeleteTableFiles(cache_folder_, table->id, LogEnabled(LogLevel::kInfo) ? &deleted : nullptr);
      for (const auto& name : deleted) {
        LogFile(LogLevel::kInfo, LogEvent::kOther, "save", cache_folder_ + name,
                std::string("deleted before the new record is saved: table ") +
                    platform::Utf16ToUtf8(table_name_) +
                    (force_unique != 0 ? " is saved with force unique"
                                       : " keeps only its newest record (unique)"));
      }
    }
    platform::Status why = platform::Status::kOk;
    std::u16string name = SaveNewCacheFile(cache_folder_, table->id, record_.EncodedData(),
                                           record_.EncodedSize(), &why);
    if (name.empty() && !IsPlainFolderPath(cache_folder_)) {
      // The folder could not be made at Init, or has gone since (a cleaner, an uninstaller):
      // made now, and the file written once more. A link or a file at its place gives no
      // folder, and nothing is written.
      cache_folder_ = CacheFolder(control_->GetProduct());
      if (!cache_folder_.empty()) {
        name = SaveNewCacheFile(cache_folder_, table->id, record_.EncodedData(),
                                record_.EncodedSize(), &why);
      }
    }
    if (name.empty()) {
      if (LogEnabled(LogLevel::kError)) {
        std::string folder_problem = CacheFolderProblem(control_->GetProduct());
        LogFolder(LogLevel::kError, "save", cache_folder_,
                  "cannot write a cache file of table " + platform::Utf16ToUtf8(table_name_) +
                      " (" + StatusText(why) + ")" +
                      (folder_problem.empty() ? std::string() : ": " + folder_problem));
      }
      return 0;
    }
    if (LogEnabled(LogLevel::kDebug)) {
      LogFile(LogLevel::kDebug, LogEvent::kOther, "save", cache_folder_ + name,
              "saved: " + std::to_string(record_.EncodedSize()) + " bytes of table " +
                  platform::Utf16ToUtf8(table_name_));
    }
    return 1;
  });
}

int RecordWriterImpl::SendNow() {
  return NoThrow(0, [&] {
    reply_ = Reply();
    reply_value_texts_.Clear();
    Uploader uploader;
    if (!uploader.Init()) return 0;
    if (!record_.Encode()) {
      if (LogEnabled(LogLevel::kError)) {
        LogLine(LogLevel::kError, "send now", u"",
                "the record is not sent: " + record_.EncodeProblem());
      }
      return 0;
    }
    if (!uploader.SendRecords(record_.EncodedData(), record_.EncodedSize(), 1)) return 0;
    reply_ = uploader.reply();
    return 1;
  });
}

int RecordWriterImpl::SendOnSchedule(int32_t period_seconds) {
  return NoThrow(0, [&] {
    reply_ = Reply();
    reply_value_texts_.Clear();
    if (control_ == nullptr) return 0;
    ScheduleContext context;
    AttachModuleCopy(&context);
    int result =
        ScheduledSend(&context, control_->GetProduct(), table_name_, &record_, period_seconds);
    if (result == 1) reply_ = std::move(context.reply);
    return result;
  });
}

const char16_t* RecordWriterImpl::GetReplyText() { return reply_.text.c_str(); }

const char16_t* RecordWriterImpl::GetReplyValue(const char16_t* section, const char16_t* key) {
  return NoThrow<const char16_t*>(u"", [&] {
    std::u16string_view s = FromCString(section), k = FromCString(key);
    return reply_value_texts_.Keep(s, k, reply_.values.GetString(s, k, u""));
  });
}

int RecordWriterImpl::Validate() {
  // Valid: it encodes, and a cache file can hold it.
  return NoThrow(
      0, [&] { return record_.Encode() && record_.EncodedSize() <= kMaxCacheFileSize ? 1 : 0; });
}

const uint8_t* RecordWriterImpl::GetEncodedData() { return record_.EncodedData(); }

int RecordWriterImpl::GetEncodedSize() { return static_cast<int>(record_.EncodedSize()); }

void RecordWriterImpl::Reset() {
  NoThrowVoid([&] {
    table_name_.clear();
    record_.Clear();
    reply_value_texts_.Clear();
  });
}

int RecordWriterImpl::Reserved17() { return 0; }

int SaveTextRecordImpl(const char16_t* table, const char16_t* pairs) {
  return NoThrow(0, [&] {
    RecordWriterImpl writer;
    if (writer.Init() != 1) return 0;
    writer.SetTable(table);
    std::set<std::u16string> given;
    // A piece without "=" ends the walk; the pairs before it stay and the call goes on.
    bool whole =
        WalkPairs(FromCString(pairs), [&](std::u16string_view name, std::u16string_view value) {
          writer.record().AddText(name, value);
          given.insert(AsciiLowerCopy(name));
        });
    if (!whole && LogEnabled(LogLevel::kInfo)) {
      LogLine(LogLevel::kInfo, "save text", u"",
              "the text for table " + platform::Utf16ToUtf8(FromCString(table)) +
                  " has a piece without \"=\": it and the rest of the text are ignored");
    }
    const KeyValueStore* defaults = GetDefaultValues();
    KeyValueStore none;
    CompleteFromDefaults(*writer.catalogue(), defaults != nullptr ? *defaults : none,
                         std::u16string(FromCString(table)), given, &writer.record());
    return writer.SaveToCache(0);
  });
}

}  // namespace qtelrec
