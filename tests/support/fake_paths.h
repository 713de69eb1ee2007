// Test support: a platform wrapper that places this module's file, and the host program's,
// at chosen paths, so that files "beside the module" or "beside the host" lie in a test root.
#ifndef QTELREC_TESTS_SUPPORT_FAKE_PATHS_H_
#define QTELREC_TESTS_SUPPORT_FAKE_PATHS_H_

#include <string>

#include "platform/platform.h"

namespace qtelrec::testing {

class FakePaths : public platform::PlatformWrapper {
 public:
  // Empty paths keep the real ones.
  FakePaths(std::u16string module_file, std::u16string host_file = std::u16string())
      : PlatformWrapper(platform::Platform::Default()),
        module_file_(std::move(module_file)),
        host_file_(std::move(host_file)) {}

  platform::ModuleHandle OwnModule() override {
    return module_file_.empty() ? target()->OwnModule() : this;
  }
  platform::Status ModuleFileName(platform::ModuleHandle module, std::u16string* out) override {
    if (module == this) {
      *out = module_file_;
      return platform::Status::kOk;
    }
    if (module == nullptr && !host_file_.empty()) {
      *out = host_file_;
      return platform::Status::kOk;
    }
    return target()->ModuleFileName(module, out);
  }

 private:
  std::u16string module_file_;
  std::u16string host_file_;
};

}  // namespace qtelrec::testing

#endif  // QTELREC_TESTS_SUPPORT_FAKE_PATHS_H_
