// ReplyValues: the texts that an interface object's GetReplyValue handed out since its last
// post. Each stays at its address until Clear (the next post, Reset or Release), so a caller
// may hold the "result" and the "time" of one reply at once. Asked again for the same section
// and key, it hands out the text it already holds, so repeated lookups cost no memory. No
// lock: its owner serialises access.
#ifndef QTELREC_ENV_REPLY_VALUES_H_
#define QTELREC_ENV_REPLY_VALUES_H_

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace qtelrec {

class ReplyValues {
 public:
  // The held text for (section, key), stored as `value` when there is none yet.
  const char16_t* Keep(std::u16string_view section, std::u16string_view key, std::u16string value) {
    auto [it, inserted] = values_.try_emplace(
        std::make_pair(std::u16string(section), std::u16string(key)), std::move(value));
    (void)inserted;
    return it->second.c_str();
  }
  void Clear() { values_.clear(); }

 private:
  std::map<std::pair<std::u16string, std::u16string>, std::u16string> values_;
};

}  // namespace qtelrec

#endif  // QTELREC_ENV_REPLY_VALUES_H_
