#include "cache_view.h"

#include <algorithm>
#include <iostream>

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

void ListCache(Module& module, const Args& args, const char* heading) {
  std::u16string folder = CacheFolderOf(module, args);
  std::vector<std::u16string> names = ListCacheFiles(folder, u"*.ich");
  std::sort(names.begin(), names.end());
  Held<RecordDecoder> decoder{
      module.Make<RecordDecoder>(QTELREC_ID_RECORD_DECODER, "RecordDecoder")};
  std::cout << heading << names.size() << " cache file(s) in " << ShownPath(folder) << "\n";
  int64_t now = Current()->NowSeconds();
  for (const auto& name : names) {
    std::u16string path = folder + name;
    std::string bytes;
    int64_t created = now;
    Current()->ReadFile(path, 1u << 20, &bytes);
    Current()->FileCreationTime(path, &created);
    std::string text =
        decoder->DecodeFile(path.c_str()) == 1 ? U8(decoder->GetText()) : "(does not decode)";
    std::cout << "  " << U8(name.c_str()) << "  " << bytes.size() << " bytes, " << now - created
              << " s old  " << text << "\n";
  }
}

int ShowPublicInfo(Module& module) {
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
  std::cout << bytes.size() << " bytes: " << U8(hex.c_str()) << "\nCRC-32 "
            << (crc_ok ? "matches" : "does NOT match") << " (stored " << U8(crc_text.c_str())
            << ")\n";
  Held<RecordDecoder> decoder{
      module.Make<RecordDecoder>(QTELREC_ID_RECORD_DECODER, "RecordDecoder")};
  if (decoder->Decode(bytes.data(), static_cast<int32_t>(bytes.size())) == 1) {
    std::cout << "decoded: " << U8(decoder->GetText()) << "\n";
  } else {
    std::cout << "not a record of the table formats beside the module\n";
  }
  return crc_ok ? 0 : 1;
}

}  // namespace qtelrec::host
