// Test support: the value of a store's read, the read's failure reported as the test's.
#ifndef QTELREC_TESTS_SUPPORT_READ_RESULT_H_
#define QTELREC_TESTS_SUPPORT_READ_RESULT_H_

#include <gtest/gtest.h>

#include <utility>

#include "collector/store/reader.h"

namespace qtelrec::testing {

template <typename T>
T ValueOf(collector::ReadResult<T> read) {
  EXPECT_TRUE(read.ok()) << read.error();
  return std::move(read).value();
}

}  // namespace qtelrec::testing

#endif  // QTELREC_TESTS_SUPPORT_READ_RESULT_H_
