/*
 * Turns an encoded record, given in memory or as a cache file, back into text. Init has to succeed
 * first, because it supplies the catalogue that decoding needs. DecodeFile only loads the bytes
 * and passes them to Decode, which leaves its text in the object for GetText.
 */
#include "capture/record_decoder.h"

#include "delivery/delivery_control.h"
#include "env/cache_files.h"
#include "env/locations.h"
#include "env/no_throw.h"
#include "env/text.h"
#include "platform/platform.h"

namespace qtelrec {

void RecordDecoderImpl::DeleteSelf() { delete this; }

int RecordDecoderImpl::Init() {
  return NoThrow(0, [&] {
    ProductBinding binding;
    if (!BindProduct(&binding, "RecordDecoder")) return 0;
    cache_folder_ = CacheFolder(binding.product);
    catalogue_ = binding.catalogue;
    return 1;
  });
}

void RecordDecoderImpl::Release() { DeleteSelf(); }

int RecordDecoderImpl::DecodeFile(const char16_t* path) {
  return NoThrow(0, [&] {
    std::u16string given(FromCString(path));
    if (given.empty()) return 0;
    // A file at the path as given, else a name relative to the cache folder.
    bool exists = IsPlainFilePath(given);
    std::string bytes;
    // When loading fails, Decode is not reached, so the text of an earlier record remains.
    if (!LoadCacheFile(exists ? given : InFolder(cache_folder_, given), &bytes)) return 0;
    // Through the object's own table, as a caller's Decode would be.
    RecordDecoder* self = this;
    return self->Decode(bytes.data(), static_cast<int32_t>(bytes.size()));
  });
}

int RecordDecoderImpl::Decode(const void* record, int32_t count) {
  return NoThrow(0, [&] {
    // Cleared before the checks, so a failed decode leaves empty text rather than the previous
    // record's.
    text_.clear();
    // A null catalogue means Init has not succeeded. A negative count must stop here, as the cast
    // to size_t would turn it into a huge length.
    if (catalogue_ == nullptr || record == nullptr || count < 0) return 0;
    FieldValueList values;
    if (!DecodeRecord(*catalogue_, static_cast<const uint8_t*>(record), static_cast<size_t>(count),
                      &values)) {
      return 0;
    }
    text_ = DecodedText(values);
    return 1;
  });
}

const char16_t* RecordDecoderImpl::GetText() { return text_.c_str(); }

void RecordDecoderImpl::ClearText() { text_.clear(); }

}  // namespace qtelrec
