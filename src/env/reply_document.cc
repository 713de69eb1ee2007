/*
 * Parses a reply made of bracketed section headers and key=value lines into a map of maps, then
 * answers lookups from it. LoadText has to run first, and it drops lines it cannot read without
 * failing. Section names and keys are stored lower-cased, so Find, which compares exactly, needs
 * lower-case arguments. ResultCode and ReplyTime are two such lookups, and their 0 or empty text
 * can also mean that the value is absent.
 */
#include "env/reply_document.h"

#include <vector>

#include "env/text.h"
#include "platform/platform.h"

namespace qtelrec {

bool ReplyDocument::LoadText(std::string_view text) {
  size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  std::u16string wide = platform::AnsiToUtf16(text);

  // Sections are stored when complete; lines before the first header join the first section.
  std::vector<std::pair<std::u16string, std::u16string>> pending;
  std::u16string section;
  bool have_section = false;
  auto store = [&]() {
    // Returns before pending is cleared, so lines ahead of the first header wait for that section;
    // without any header they are never stored.
    if (!have_section) return;
    // A repeated section is dropped whole, including keys the first one lacks.
    if (entries_.count(section) == 0) {
      Section& target = entries_[section];
      for (auto& [key, value] : pending) target.emplace(key, value);  // the first one stays
    }
    pending.clear();
  };

  std::u16string_view rest = wide;
  while (!rest.empty()) {
    size_t end = rest.find_first_of(u"\r\n");
    std::u16string_view line = TrimWideSpace(rest.substr(0, end));
    rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    if (line.size() >= 2 && line.front() == u'[' && line.back() == u']') {
      store();
      // Spaces inside the brackets stay: "[ Common ]" is stored as " common ", which a lookup of
      // "common" misses.
      section = AsciiLowerCopy(line.substr(1, line.size() - 2));
      have_section = true;
      continue;
    }
    size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos) continue;
    std::u16string_view key = line.substr(0, eq);
    if (key.find(u';') != std::u16string_view::npos) continue;
    pending.emplace_back(std::u16string(TrimWideSpace(AsciiLowerCopy(key))),
                         std::u16string(TrimWideSpace(line.substr(eq + 1))));
  }
  store();
  loaded_ = true;
  return true;
}

const std::u16string* ReplyDocument::Find(std::u16string_view section,
                                          std::u16string_view key) const {
  auto s = entries_.find(std::u16string(section));
  if (s == entries_.end()) return nullptr;
  auto k = s->second.find(std::u16string(key));
  return k == s->second.end() ? nullptr : &k->second;
}

int32_t ReplyDocument::ResultCode() const {
  if (!loaded_) return 0;
  const std::u16string* value = Find(u"common", u"result");
  return value == nullptr ? 0 : ParseDecimal32(*value);
}

std::u16string ReplyDocument::ReplyTime() const {
  const std::u16string* value = Find(u"common", u"time");
  return value == nullptr ? std::u16string() : *value;
}

}  // namespace qtelrec
