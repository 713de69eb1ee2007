// ReplyDocument: the lenient reader of the legacy server's plain-text replies.
//
// Unlike KeyValueStore it splits lines at carriage returns and line feeds, skips lines it
// cannot read, treats a key containing ";" as a comment, and keeps the first of repeated keys
// and sections. Read-only once loaded; one document belongs to one call.
#ifndef QTELREC_ENV_REPLY_DOCUMENT_H_
#define QTELREC_ENV_REPLY_DOCUMENT_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qtelrec {

class ReplyDocument {
 public:
  using Section = std::map<std::u16string, std::u16string>;

  // Converts 8-bit text (ANSI code page, ending at its first zero byte) and parses it. The
  // conversion cannot fail here, so this returns true.
  bool LoadText(std::string_view text);

  // Key "result" of section "common" as a decimal integer; 0 when absent or not loaded.
  int32_t ResultCode() const;
  // Key "time" of section "common"; empty when absent.
  std::u16string ReplyTime() const;

  const std::map<std::u16string, Section>& entries() const { return entries_; }

 private:
  const std::u16string* Find(std::u16string_view section, std::u16string_view key) const;

  bool loaded_ = false;
  std::map<std::u16string, Section> entries_;
};

}  // namespace qtelrec

#endif  // QTELREC_ENV_REPLY_DOCUMENT_H_
