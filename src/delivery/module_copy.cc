/*
 * Finds or loads another copy of the module and prepares a writer from it for a schedule context.
 * FindModuleCopy tries its places in turn and stops at the first handle; AttachModuleCopy then
 * asks that copy's exported factory for a writer and keeps it only if it initializes. Nothing here
 * unloads the copy.
 */
#include "delivery/module_copy.h"

#include "env/locations.h"

namespace qtelrec {

using platform::Current;
using platform::Status;

namespace {

constexpr char16_t kCopyPath[] = u"operation\\cas\\qtelrec.dll";
// Limits are in bytes, and a UTF-16 unit takes two: 6 bytes are three units, as in "C:\".
constexpr uint32_t kMinProgramPathBytes = 6;
constexpr uint32_t kMaxProgramPathBytes = 516;

// "ProgramPath" when it is a plain string of 6 to 516 bytes.
bool ProgramPath(std::u16string* out) {
  std::unique_ptr<platform::RegistryKeyHandle> key;
  if (Current()->OpenRegistryKey(platform::RegistryRoot::kLocalMachine,
                                 u"SOFTWARE\\varnel\\Antivirus", platform::RegistryAccess::kRead,
                                 &key) != Status::kOk) {
    return false;
  }
  RegistryTextRule rule;
  rule.min_bytes = kMinProgramPathBytes;
  rule.max_bytes = kMaxProgramPathBytes;
  return ReadRegistryString(key.get(), u"ProgramPath", rule, out) && !out->empty();
}

}  // namespace

platform::ModuleHandle FindModuleCopy() {
  if (platform::ModuleHandle loaded = Current()->FindLoadedModule(u"qtelrec.dll")) return loaded;
  std::u16string host;
  if (Current()->ModuleFileName(nullptr, &host) == Status::kOk && host.size() <= kMaxPathChars) {
    // The cut drops the separator, which is added back: "C:\App\host.exe" leads to
    // "C:\App\operation\cas\qtelrec.dll".
    size_t sep = host.find_last_of(u"\\/");
    if (sep != std::u16string::npos) {
      if (auto module = Current()->LoadModule(host.substr(0, sep) + u"\\" + kCopyPath))
        return module;
    }
  }
  std::u16string program;
  if (ProgramPath(&program)) {
    // back() needs a non-empty string, which ProgramPath guarantees when it returns true.
    if (program.back() != u'\\' && program.back() != u'/') program.push_back(u'\\');
    if (auto module = Current()->LoadModule(program + kCopyPath)) return module;
  }
  return Current()->LoadModule(kCopyPath);
}

void AttachModuleCopy(ScheduleContext* context) {
  context->copy_module = FindModuleCopy();
  context->copy_writer = nullptr;
  if (context->copy_module != nullptr) {
    auto factory = reinterpret_cast<void* (*)(const char16_t*)>(
        Current()->FindSymbol(context->copy_module, "GetExportInterface"));
    if (factory != nullptr) {
      context->copy_writer = static_cast<RecordWriter*>(factory(QTELREC_ID_RECORD_WRITER));
      // Init returns 0 on failure; the writer is then released and cleared, so a non-null
      // copy_writer is always an initialized one, while copy_module stays set.
      if (context->copy_writer != nullptr && context->copy_writer->Init() == 0) {
        context->copy_writer->Release();
        context->copy_writer = nullptr;
      }
    }
  }
  // The schedule is emptied whether or not a copy was found.
  context->schedule = KeyValueStore();
}

}  // namespace qtelrec
