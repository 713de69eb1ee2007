#include "cache_view.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "env/cache_files.h"
#include "env/key_value_store.h"
#include "env/text.h"
#include "platform/platform.h"
#include "qtelrec/qtelrec.h"

namespace qtelrec::host {

using platform::Current;
using platform::Status;

std::u16string CacheFolderOf(const Module& module, const Args& args) {
  if (auto it = args.options.find("--folder"); it != args.options.end()) {
    std::u16string folder = U16(it->second);
    if (folder.empty() || (folder.back() != u'/' && folder.back() != u'\\')) folder += u'\\';
    return folder;
  }
  KeyValueStore control;
  control.Load(U16(module.folder() + "qctrl.dat"), TextEncoding::kAnsi);
  int32_t product = control.GetInt(u"common", u"product", 0);
  if (product == 0) Fail("no product in " + module.folder() + "qctrl.dat");
  std::u16string folder = CacheFolder(product);
  if (folder.empty())
    Fail("the cache folder of product " + std::to_string(product) + " is unusable");
  return folder;
}

std::vector<CachedFile> CachedFiles(Module& module, const Args& args, std::u16string* folder) {
  *folder = CacheFolderOf(module, args);
  std::vector<std::u16string> names = ListCacheFiles(*folder, u"*.ich");
  std::sort(names.begin(), names.end());
  Held<RecordDecoder> decoder{
      module.Make<RecordDecoder>(QTELREC_ID_RECORD_DECODER, "RecordDecoder")};
  int64_t now = Current()->NowSeconds();
  std::vector<CachedFile> files;
  for (const auto& name : names) {
    CachedFile f;
    std::u16string path = *folder + name;
    std::string bytes;
    int64_t created = now;
    Current()->ReadFile(path, 1u << 20, &bytes);
    Current()->FileCreationTime(path, &created);
    f.name = U8(name.c_str());
    f.size = bytes.size();
    f.age_seconds = now - created;
    f.decodes = decoder->DecodeFile(path.c_str()) == 1;
    if (f.decodes) f.text = U8(decoder->GetText());
    f.table = f.decodes ? f.text.substr(0, f.text.find(':')) : std::string("?");
    files.push_back(std::move(f));
  }
  return files;
}

void ListCache(Module& module, const Args& args, const char* heading) {
  std::u16string folder;
  std::vector<CachedFile> files = CachedFiles(module, args, &folder);
  std::ostream& out = Out(args);
  if (args.summary) {
    // Per table: files, bytes, the oldest file's age.
    std::map<std::string, std::tuple<size_t, uint64_t, int64_t>> tables;
    for (const auto& f : files) {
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
      out << nlohmann::json{{"name", f.name},
                            {"bytes", f.size},
                            {"age_seconds", f.age_seconds},
                            {"decoded", f.decodes ? nlohmann::json(f.text) : nlohmann::json()}}
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
          << "\n";
    }
    return;
  }
  out << heading << files.size() << " cache file(s) in " << ShownPath(folder) << "\n";
  for (const auto& f : files) {
    out << "  " << f.name << "  " << f.size << " bytes, " << f.age_seconds << " s old  "
        << (f.decodes ? f.text : std::string("(does not decode)")) << "\n";
  }
}

int ShowPublicInfo(Module& module, const Args& args) {
  std::string file = module.folder() + "QTelrecCommon.dat";
  KeyValueStore common;
  std::string bytes;
  if (!common.Load(U16(file), TextEncoding::kUtf8)) Fail("no common data file " + file);
  std::u16string hex = common.GetString(u"common", u"publicinfo", u"");
  std::u16string crc_text = common.GetString(u"common", u"publicinfocrc", u"");
  if (hex.empty() || !ParseHex(U8(hex.c_str()), &bytes))
    Fail("no public-information record is stored");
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
