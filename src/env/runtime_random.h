// RuntimeRandom: the C runtime's usual linear congruential generator (0 to 32767), with a
// state of its own, for the numbers whose sequence the module's peers and files expect. The
// process-wide rand() is never used or reseeded: it belongs to the host program.
#ifndef QTELREC_ENV_RUNTIME_RANDOM_H_
#define QTELREC_ENV_RUNTIME_RANDOM_H_

#include <cstdint>

namespace qtelrec {

class RuntimeRandom {
 public:
  explicit RuntimeRandom(uint32_t seed) : state_(seed) {}
  int Next() {
    state_ = state_ * 214013u + 2531011u;
    return static_cast<int>((state_ >> 16) & 0x7FFF);
  }

 private:
  uint32_t state_;
};

}  // namespace qtelrec

#endif  // QTELREC_ENV_RUNTIME_RANDOM_H_
