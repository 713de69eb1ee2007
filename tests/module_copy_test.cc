#include "delivery/module_copy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "support/fake_paths.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using platform::Current;
using platform::ScopedPlatformOverride;
using testing::FakePaths;
using testing::TestRoot;

class ModuleCopyTest : public ::testing::Test {
 protected:
  ModuleCopyTest() : paths_(u"", root_.Wide("host/host.exe")), scope_(&paths_) {
    root_.MakeFolder("host");
  }
  void Place(const std::string& folder) {
    root_.MakeFolder(folder + "/operation/cas");
    std::filesystem::copy_file(QTELREC_MODULE_FILE, root_.Native(folder + "/operation/cas/" +
                                                                 testing::ModuleFile("qtelrec")));
  }
  std::u16string PathOf(platform::ModuleHandle module) {
    std::u16string path;
    if (module != nullptr) Current()->ModuleFileName(module, &path);
    return testing::Slashed(path);  // compared with the test root's "/" paths
  }
  void ProgramPath(const std::string& value_form) {
    root_.WriteRegistry("HKEY_LOCAL_MACHINE",
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Antivirus]\r\n\"ProgramPath\"=" +
                            value_form + "\r\n");
  }
  TestRoot root_;
  FakePaths paths_;
  ScopedPlatformOverride scope_;
};

TEST_F(ModuleCopyTest, ACopyBesideTheHostIsLoadedAndStaysLoaded) {
  Place("host");
  platform::ModuleHandle copy = FindModuleCopy();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(PathOf(copy), root_.Wide("host/operation/cas/" + testing::ModuleFile("qtelrec")));
  // Now loaded under its own name: found without loading anything.
  EXPECT_EQ(FindModuleCopy(), copy);
  ScheduleContext context;
  AttachModuleCopy(&context);
  EXPECT_EQ(context.copy_module, copy);
  EXPECT_EQ(context.copy_writer, nullptr);  // its Init fails: no control file beside it
}

TEST_F(ModuleCopyTest, TheRegistrysProgramPathIsTriedNext) {
  Place("program");
  ProgramPath("\"" + root_.Native("program") + "\"");
  EXPECT_EQ(PathOf(FindModuleCopy()),
            root_.Wide("program/operation/cas/" + testing::ModuleFile("qtelrec")));
}

TEST_F(ModuleCopyTest, ExpandableOrShortProgramPathsAreIgnored) {
  Place("program");
  std::string expandable = "hex(2):";
  for (char c : root_.Native("program")) {
    char b[8];
    std::snprintf(b, sizeof b, "%02x,00,", static_cast<unsigned char>(c));
    expandable += b;
  }
  expandable += "00,00";
  for (const std::string& form : {expandable, std::string("\"a\"")}) {
    ProgramPath(form);
    EXPECT_EQ(FindModuleCopy(), nullptr) << form;
  }
}

}  // namespace
}  // namespace qtelrec
