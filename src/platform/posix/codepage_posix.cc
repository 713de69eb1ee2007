// Conversion between UTF-16 and the ANSI code page with iconv. The code page is named by
// QTELREC_CODEPAGE (an iconv encoding name), CP1252 when unset.
#include <errno.h>
#include <iconv.h>

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "UTF-16 text is kept little-endian");

namespace qtelrec::platform {

namespace {

std::string CodePageName() {
  const char* name = std::getenv("QTELREC_CODEPAGE");
  return (name != nullptr && *name != '\0') ? name : "CP1252";
}

// A conversion descriptor for one call. Opened per call rather than cached: the module keeps
// no global objects that static initialisation order or unloading could trip over.
class Converter {
 public:
  explicit Converter(bool to_utf16) {
    std::string name = CodePageName();
    cd_ = to_utf16 ? iconv_open("UTF-16LE", name.c_str()) : iconv_open(name.c_str(), "UTF-16LE");
  }
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Bytes that CP1252 leaves unassigned; the Windows conversion maps them to the C1 controls.
bool IsCp1252Gap(unsigned char b) {
  return b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
}

}  // namespace

std::u16string AnsiToUtf16(std::string_view text) {
  std::u16string out;
  if (text.empty()) return out;
  // CP1252 (the default) keeps ASCII as it is: such text needs no conversion to be opened.
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii && strcasecmp(CodePageName().c_str(), "CP1252") == 0) {
    out.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
    return out;
  }
  Converter converter(true);
  iconv_t cd = converter.get();
  if (!converter.ok()) {
    // Unknown code page: keep ASCII, replace the rest.
    for (unsigned char c : text) out.push_back(c < 0x80 ? c : 0xFFFD);
    return out;
  }
  bool cp1252 = strcasecmp(CodePageName().c_str(), "CP1252") == 0;
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  std::u16string buffer(text.size() * 2 + 8, u'\0');
  while (in_left > 0) {
    char* outp = reinterpret_cast<char*>(buffer.data());
    size_t out_left = buffer.size() * 2;
    size_t rc = iconv(cd, &in, &in_left, &outp, &out_left);
    out.append(buffer.data(), (buffer.size() * 2 - out_left) / 2);
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL: one unreadable byte.
    unsigned char bad = static_cast<unsigned char>(*in);
    out.push_back(cp1252 && IsCp1252Gap(bad) ? bad : 0xFFFD);
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

std::string Utf16ToAnsi(std::u16string_view text) {
  std::string out;
  if (text.empty()) return out;
  Converter converter(false);
  iconv_t cd = converter.get();
  if (!converter.ok()) {
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
  }
  bool cp1252 = strcasecmp(CodePageName().c_str(), "CP1252") == 0;
  char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text.data()));
  size_t in_left = text.size() * 2;
  std::string buffer(text.size() * 4 + 16, '\0');
  while (in_left > 0) {
    char* outp = buffer.data();
    size_t out_left = buffer.size();
    size_t rc = iconv(cd, &in, &in_left, &outp, &out_left);
    out.append(buffer.data(), buffer.size() - out_left);
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // A character without a mapping, or a lone surrogate.
    char16_t c = 0;
    std::memcpy(&c, in, 2);
    size_t skip = 2;
    if (c >= 0xD800 && c <= 0xDBFF && in_left >= 4) {
      char16_t next = 0;
      std::memcpy(&next, in + 2, 2);
      if (next >= 0xDC00 && next <= 0xDFFF) skip = 4;
    }
    // As the Windows conversion: one "?" per UTF-16 unit, so a surrogate pair gives two.
    if (cp1252 && c < 0x100 && IsCp1252Gap(static_cast<unsigned char>(c))) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append(skip / 2, '?');
    }
    in += skip;
    in_left -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

std::string Utf16ToThreadAnsi(std::u16string_view text) { return Utf16ToAnsi(text); }

}  // namespace qtelrec::platform
