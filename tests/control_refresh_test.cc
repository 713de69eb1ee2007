/*
 * Checks the path that ComponentPath builds from a product number and the module's folder, one
 * table row per case.
 */
#include "delivery/control_refresh.h"

#include <gtest/gtest.h>

namespace qtelrec {
namespace {

TEST(ControlRefreshTest, TheComponentLiesWhereTheProductPutsIt) {
  struct Case {
    int32_t product;
    const char16_t* module_folder;
    const char16_t* component;
  } cases[] = {
      {1, u"X:\\one\\two\\three\\", u"X:\\one\\security\\qxescan\\qsbwdet2.dll"},
      {1, u"X:/one//two/three/", u"X:\\one\\security\\qxescan\\qsbwdet2.dll"},
      {1, u"X:\\three\\", u""},
      {2, u"X:\\one\\", u"X:\\one\\qse\\qsbwdet2.dll"},
      {3, u"X:\\one\\", u"X:\\one\\qsbwdet2.dll"},
      {3, u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComponentPath(c.product, c.module_folder), c.component) << c.product;
  }
}

}  // namespace
}  // namespace qtelrec
