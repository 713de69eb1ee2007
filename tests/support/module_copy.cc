#include "support/module_copy.h"

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace qtelrec::testing {

ModuleCopy::ModuleCopy(const TestRoot& root, const std::string& folder,
                       const std::string& file_name)
    : folder_(root.Native(folder)), file_(folder_ + "/" + file_name) {
  std::filesystem::create_directories(folder_);
  std::filesystem::copy_file(QTELREC_MODULE_FILE, file_,
                             std::filesystem::copy_options::overwrite_existing);
}

ModuleCopy::~ModuleCopy() { Unload(); }

void ModuleCopy::WriteBeside(const std::string& name, std::string_view bytes) const {
  std::ofstream out(folder_ + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void ModuleCopy::Load() {
  if (handle_ != nullptr) return;
  handle_ = dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
}

void ModuleCopy::Unload() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

void* ModuleCopy::RawSymbol(const char* name) const {
  return handle_ == nullptr ? nullptr : dlsym(handle_, name);
}

void* ModuleCopy::Create(const char16_t* identifier) const {
  auto factory = Symbol<void* (*)(const char16_t*)>("GetExportInterface");
  return factory == nullptr ? nullptr : factory(identifier);
}

}  // namespace qtelrec::testing
