#include "delivery/module_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The host's path in the test root. A copy stays loaded for the life of the process: the test
// unloads what it loaded when it ends, as the end of its process would.
class LoadsUndone : public FakePaths {
 public:
  using FakePaths::FakePaths;
  ~LoadsUndone() override {
    for (auto it = loaded_.rbegin(); it != loaded_.rend(); ++it) target()->UnloadModule(*it);
  }
  platform::ModuleHandle LoadModule(std::u16string_view path) override {
    platform::ModuleHandle module = target()->LoadModule(path);
    if (module != nullptr) loaded_.push_back(module);
    return module;
  }

 private:
  std::vector<platform::ModuleHandle> loaded_;
};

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
  LoadsUndone paths_;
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

TEST_F(ModuleCopyTest, ACopyWithItsOwnSettingsGivesAnInitialisedWriter) {
  Place("host");
  root_.Write("host/operation/cas/qfmt.dat", "pub:1 type:byte\r\nt:5 n:int\r\n");
  root_.Write("host/operation/cas/qctrl.dat", "[common]\r\nproduct=2\r\n");
  ScheduleContext context;
  AttachModuleCopy(&context);
  ASSERT_NE(context.copy_module, nullptr);
  ASSERT_NE(context.copy_writer, nullptr);
  // A live writer of the copy, reading the copy's own formats.
  context.copy_writer->SetTable(u"t");
  context.copy_writer->AddInt(u"n", 1);
  EXPECT_EQ(context.copy_writer->Validate(), 1);
}

TEST_F(ModuleCopyTest, TheRegistrysProgramPathIsTriedNext) {
  Place("program");
  ProgramPath("\"" + root_.Native("program") + "\"");
  EXPECT_EQ(PathOf(FindModuleCopy()),
            root_.Wide("program/operation/cas/" + testing::ModuleFile("qtelrec")));
}

// Where the copy is looked for, by the paths handed to the loader: beside a host whose path fits
// 259 characters, and below a "ProgramPath" of at least 6 bytes (two characters and the
// terminator).
TEST_F(ModuleCopyTest, TheLimitsOfTheHostPathAndOfProgramPath) {
  struct Recording : FakePaths {
    using FakePaths::FakePaths;
    platform::ModuleHandle LoadModule(std::u16string_view path) override {
      tried.emplace_back(path);
      return nullptr;
    }
    std::vector<std::u16string> tried;
  };
  const std::u16string copy = u"\\operation\\cas\\qtelrec.dll";
  for (size_t length : {size_t{259}, size_t{260}}) {
    std::u16string folder = u"/" + std::u16string(length - 10, u'h');
    Recording paths(u"", folder + u"/host.exe");
    ASSERT_EQ(folder.size() + 9, length);
    ScopedPlatformOverride scope(&paths);
    root_.WriteRegistry("HKEY_LOCAL_MACHINE", "");
    FindModuleCopy();
    bool beside_host =
        std::find(paths.tried.begin(), paths.tried.end(), folder + copy) != paths.tried.end();
    EXPECT_EQ(beside_host, length <= 259) << length;
  }
  struct Case {
    const char* form;
    bool tried;
  } cases[] = {{"\"ab\"", true}, {"\"a\"", false}, {"hex(1):61,00,62,00,63,00", true}};
  for (const auto& c : cases) {
    Recording paths(u"", u"");
    ScopedPlatformOverride scope(&paths);
    ProgramPath(c.form);
    FindModuleCopy();
    std::u16string expected = std::string(c.form).find("63") != std::string::npos ? u"abc" : u"ab";
    bool tried =
        std::find(paths.tried.begin(), paths.tried.end(), expected + copy) != paths.tried.end();
    EXPECT_EQ(tried, c.tried) << c.form;
  }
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
