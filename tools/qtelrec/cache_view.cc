/*
 * Finds the module's cache folder, reads and decodes its *.ich files, and prints them as text, as
 * JSON lines or as totals per table. ListCache gets its files from CachedFiles, which asks
 * CacheFolderOf for the folder and passes each path to one CacheReader, so a whole listing shares
 * one decoder and one format catalogue. A file that cannot be decoded stays in the result with its
 * problem in words. ShowPublicInfo works apart from the cache: it decodes a record stored as
 * hexadecimal and lets the CRC-32, not the decoding, decide its result.
 */
#include "cache_view.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "env/cache_files.h"
#include "env/diagnostic_log.h"
#include "env/key_value_store.h"
#include "env/text.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#include "qtelrec/qtelrec.h"

namespace qtelrec::host {

using platform::Current;
using platform::Status;

std::u16string CacheFolderOf(const Module& module, const Args& args) {
  if (auto it = args.options.find("--folder"); it != args.options.end()) {
    std::u16string folder = U16(it->second);
    uint32_t attributes = 0;
    if (folder.empty() || Current()->GetAttributes(folder, &attributes) != Status::kOk) {
      FailUsage("no folder " + it->second);
    }
    if (!platform::IsPlainFolder(attributes)) FailUsage(it->second + " is not a plain folder");
    // CachedFiles joins folder and file name with a plain +, so the folder has to end in a
    // separator: C:\data gains one, C:/data/ stays as it is.
    if (folder.back() != u'/' && folder.back() != u'\\') folder += u'\\';
    return folder;
  }
  KeyValueStore control;
  control.Load(U16(module.folder() + "qctrl.dat"), TextEncoding::kAnsi, FileOrigin::kInstalled);
  int32_t product = control.GetInt(u"common", u"product", 0);
  if (product == 0) Fail(SeeCheck("no product in " + module.folder() + "qctrl.dat"));
  std::u16string folder = CacheFolder(product);
  if (folder.empty()) {
    Fail(SeeCheck("the cache folder of product " + std::to_string(product) +
                  " is unusable: " + CacheFolderProblem(product)));
  }
  return folder;
}

CacheReader::~CacheReader() {
  // The decoder is null when no file got as far as decoding. It is given back with Release, and a
  // copied reader would do so twice, so the class cannot be copied.
  if (decoder_ != nullptr) decoder_->Release();
}

// kMissing and kNotAFile leave *f untouched. kRead means only that a plain file was found: its
// content may still be unreadable, of a wrong size or undecodable, which decodes == false and
// problem then tell. Pass a fresh CachedFile, since the early returns do not reset decodes, text
// or values.
FileRead CacheReader::Read(const std::u16string& path, CachedFile* f) {
  uint32_t attributes = 0;
  if (Current()->GetAttributes(path, &attributes) != Status::kOk) return FileRead::kMissing;
  if (!platform::IsPlainFile(attributes)) return FileRead::kNotAFile;
  std::string bytes;
  int64_t now = Current()->NowSeconds();
  int64_t created = now;
  Status read = Current()->ReadFileAndCreationTime(path, 1u << 20, &bytes, &created);
  if (read != Status::kOk && read != Status::kTooLarge) Current()->FileCreationTime(path, &created);
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole path
  // becomes the name.
  std::u16string name = path.substr(path.find_last_of(u"\\/") + 1);
  f->name = U8(name.c_str());
  f->size = bytes.size();
  f->age_seconds = now - created;
  f->table = "?";
  if (read != Status::kOk && read != Status::kTooLarge) {
    f->problem = std::string("it cannot be read (") + StatusText(read) + ")";
    return FileRead::kRead;
  }
  // This has to come before decoding: it guarantees the first byte that the table id is built
  // from, and it keeps the size within what the cast to int32_t can hold.
  if (read == Status::kTooLarge || bytes.empty() || bytes.size() > kMaxCacheFileSize) {
    f->problem =
        "a cache file holds 1 to " + std::to_string(kMaxCacheFileSize) + " bytes, and it holds " +
        (read == Status::kTooLarge ? std::string("more than 1 MiB") : std::to_string(bytes.size()));
    return FileRead::kRead;
  }
  // A null decoder_ also stands for a catalogue not yet loaded, so the two must be set up
  // together.
  if (decoder_ == nullptr) {
    decoder_ = module_.Make<RecordDecoder>(QTELREC_ID_RECORD_DECODER, "RecordDecoder");
    LoadFormats(module_, &catalogue_);
  }
  f->decodes = decoder_->Decode(bytes.data(), static_cast<int32_t>(bytes.size())) == 1;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // The id is the first two bytes, low byte first: 0x34 0x12 gives 0x1234, or 4660. A single byte
  // is taken as the low half with a high half of 0.
  f->table_id = static_cast<uint16_t>(data[0] | (bytes.size() > 1 ? data[1] << 8 : 0));
  if (f->decodes) {
    f->text = U8(decoder_->GetText());
    f->table = f->text.substr(0, f->text.find(':'));
    // The same bytes, typed, by the module's own decoder code and the same formats file.
    DecodeRecord(catalogue_, data, bytes.size(), &f->values);
    return FileRead::kRead;
  }
  // The size is tested first because table is null both for a single byte and for an unknown id.
  // Only the last branch uses table->name, where it cannot be null.
  const TableFormat* table = bytes.size() < 2 ? nullptr : catalogue_.FindTableById(f->table_id);
  f->problem = bytes.size() < 2 ? std::string("it holds a single byte")
               : table == nullptr
                   ? SeeCheck("its table id " + std::to_string(f->table_id) + " is not in " +
                              FormatsPath(module_))
                   : SeeCheck("it does not decode as table " + U8(table->name.c_str()) + " of " +
                              FormatsPath(module_) +
                              " (cut short, bytes left over, or a field type the decoder does "
                              "not know)");
  return FileRead::kRead;
}

std::vector<CachedFile> CachedFiles(Module& module, const Args& args, std::u16string* folder) {
  *folder = CacheFolderOf(module, args);
  std::vector<std::u16string> names = ListCacheFiles(*folder, u"*.ich");
  std::sort(names.begin(), names.end());
  std::vector<CachedFile> files;
  CacheReader reader(module);
  for (const auto& name : names) {
    CachedFile f;
    // This skips folders and other non-plain entries too; files that fail to decode are kept,
    // because Read returns kRead for them.
    if (reader.Read(*folder + name, &f) != FileRead::kRead) continue;  // gone
    files.push_back(std::move(f));
  }
  return files;
}

nlohmann::json Json(const CachedFile& f, const std::string& name) {
  nlohmann::json line = {{"name", name}, {"bytes", f.size}, {"age_seconds", f.age_seconds}};
  if (!f.decodes) {
    line["decoded"] = nullptr;
    line["problem"] = f.problem;
    return line;
  }
  nlohmann::json values = nlohmann::json::object();
  for (const FieldValue& v : f.values.values) {
    std::string field = U8(v.name.c_str());
    switch (v.kind) {
      case ValueKind::kNumber:
        values[field] = ParseDecimal64(v.text);
        break;
      case ValueKind::kBinary:
        values[field] = Hex(reinterpret_cast<const uint8_t*>(v.bytes.data()), v.bytes.size());
        break;
      case ValueKind::kString:
        values[field] = U8(v.text.c_str());
        break;
    }
  }
  line["table"] = f.table;
  line["table_id"] = f.table_id;
  line["values"] = values;
  line["decoded"] = f.text;
  return line;
}

void ListCache(Module& module, const Args& args, const char* heading) {
  std::u16string folder;
  std::vector<CachedFile> files = CachedFiles(module, args, &folder);
  std::ostream& out = Out(args);
  if (args.summary) {
    // Per table: files, bytes, the oldest file's age.
    std::map<std::string, std::tuple<size_t, uint64_t, int64_t>> tables;
    for (const auto& f : files) {
      // A new table starts at zeros, and files that do not decode gather under "?". Two files of
      // 100 and 40 bytes, 30 and 90 s old, give 2, 140 and 90.
      auto& [count, bytes, oldest] = tables[f.table];
      ++count;
      bytes += f.size;
      oldest = std::max(oldest, f.age_seconds);
    }
    for (const auto& [table, t] : tables) {
      if (args.json) {
        out << nlohmann::json{{"table", table},
                              {"files", std::get<0>(t)},
                              {"bytes", std::get<1>(t)},
                              {"oldest_seconds", std::get<2>(t)}}
                   .dump()
            << "\n";
      } else {
        out << table << ": " << std::get<0>(t) << " file(s), " << std::get<1>(t)
            << " bytes, the oldest " << std::get<2>(t) << " s old\n";
      }
    }
    if (!args.json) out << files.size() << " cache file(s) in " << ShownPath(folder) << "\n";
    return;
  }
  if (args.json) {
    for (const auto& f : files) {
      // By default dump throws on text that is not valid UTF-8; replace puts U+FFFD there, so one
      // odd record does not end the listing.
      out << Json(f, f.name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    return;
  }
  out << heading << files.size() << " cache file(s) in " << ShownPath(folder) << "\n";
  for (const auto& f : files) {
    out << "  " << platform::EscapeControls(f.name) << "  " << f.size << " bytes, " << f.age_seconds
        << " s old  "
        << (f.decodes ? platform::EscapeControls(f.text) : "(not a cache file: " + f.problem + ")")
        << "\n";
  }
}

int ShowPublicInfo(Module& module, const Args& args) {
  std::string file = module.folder() + "QTelrecCommon.dat";
  KeyValueStore common;
  std::string bytes;
  if (!common.Load(U16(file), TextEncoding::kUtf8, FileOrigin::kInstalled)) {
    Fail("no common data file " + file);
  }
  std::u16string hex = common.GetString(u"common", u"publicinfo", u"");
  std::u16string crc_text = common.GetString(u"common", u"publicinfocrc", u"");
  if (hex.empty() || !ParseHex(U8(hex.c_str()), &bytes))
    Fail("no public-information record is stored");
  // The stored CRC is unsigned decimal text up to 4294967295, too large for a signed 32-bit parse,
  // so it is read as 64 bits and then narrowed.
  bool crc_ok = static_cast<uint32_t>(ParseDecimal64(crc_text)) ==
                platform::Crc32(bytes.data(), bytes.size());
  Held<RecordDecoder> decoder{
      module.Make<RecordDecoder>(QTELREC_ID_RECORD_DECODER, "RecordDecoder")};
  bool decodes = decoder->Decode(bytes.data(), static_cast<int32_t>(bytes.size())) == 1;
  std::string decoded = decodes ? U8(decoder->GetText()) : std::string();
  std::ostream& out = Out(args);
  if (args.json) {
    out << nlohmann::json{{"bytes", bytes.size()},
                          {"hex", U8(hex.c_str())},
                          {"crc_matches", crc_ok},
                          {"decoded", decodes ? nlohmann::json(decoded) : nlohmann::json()}}
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
        << "\n";
    return crc_ok ? 0 : 1;
  }
  out << bytes.size() << " bytes: " << U8(hex.c_str()) << "\nCRC-32 "
      << (crc_ok ? "matches" : "does NOT match") << " (stored " << U8(crc_text.c_str()) << ")\n";
  out << (decodes ? "decoded: " + decoded : "not a record of the table formats beside the module")
      << "\n";
  return crc_ok ? 0 : 1;
}

}  // namespace qtelrec::host
