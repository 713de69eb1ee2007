// NoThrow: runs an operation so that no C++ exception leaves the module. Every export and
// every interface operation goes through it; a failed allocation or any other exception gives
// the operation's failure value.
#ifndef QTELREC_ENV_NO_THROW_H_
#define QTELREC_ENV_NO_THROW_H_

#include <utility>

namespace qtelrec {

template <typename Result, typename Fn>
Result NoThrow(Result failure, Fn&& fn) noexcept {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    return failure;
  }
}

template <typename Fn>
void NoThrowVoid(Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
  } catch (...) {
  }
}

}  // namespace qtelrec

#endif  // QTELREC_ENV_NO_THROW_H_
