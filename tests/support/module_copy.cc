/*
 * Copies the built module into a folder of a test root and loads that copy at run time through the
 * platform's loader. The constructor only copies. Load then fills the handle that symbol lookup
 * and Create depend on, and Unload clears it, after which Load may run again. A failed copy or
 * load throws, while a failed lookup gives null.
 */
#include "support/module_copy.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace qtelrec::testing {

void PlaceHelperInWorkFolder(const TestRoot& root, const std::string& helper_file) {
  root.MakeFolder("work");
  std::filesystem::copy_file(helper_file,
                             std::filesystem::u8path(root.Native("work/" + ModuleFile("qtoolupd"))),
                             std::filesystem::copy_options::overwrite_existing);
  root.WriteRegistry("HKEY_LOCAL_MACHINE",
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Antivirus]\r\n\"workpath\"=\"" +
                         root.Native("work") + "\"\r\n");
}

// file_ is built from folder_, so folder_ must stay declared first in the class.
ModuleCopy::ModuleCopy(const TestRoot& root, const std::string& folder,
                       const std::string& file_name)
    : folder_(root.Native(folder)), file_(folder_ + "/" + file_name) {
  std::filesystem::create_directories(std::filesystem::u8path(folder_));
  std::filesystem::copy_file(QTELREC_MODULE_FILE, std::filesystem::u8path(file_),
                             std::filesystem::copy_options::overwrite_existing);
}

ModuleCopy::~ModuleCopy() { Unload(); }

void ModuleCopy::WriteBeside(const std::string& name, std::string_view bytes) const {
  // Binary mode keeps Windows from turning "\n" into "\r\n" in the data.
  std::ofstream out(std::filesystem::u8path(folder_ + "/" + name),
                    std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

#if defined(_WIN32)
void ModuleCopy::Load() {
  if (handle_ != nullptr) return;
  // The first flag has the module's own folder searched for the DLLs it depends on; it needs a
  // full path.
  handle_ = LoadLibraryExW(std::filesystem::u8path(file_).wstring().c_str(), nullptr,
                           LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (handle_ == nullptr) {
    throw std::runtime_error("LoadLibraryEx: error " + std::to_string(GetLastError()));
  }
}

void ModuleCopy::Unload() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
  // Clearing the handle lets the destructor follow an explicit Unload without freeing twice.
  // Release objects the module made before this, since their code goes with it.
  handle_ = nullptr;
}

void* ModuleCopy::RawSymbol(const char* name) const {
  return handle_ == nullptr
             ? nullptr
             : reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}
#else
void ModuleCopy::Load() {
  if (handle_ != nullptr) return;
  // RTLD_NOW makes unresolved functions fail here, not at a later call; RTLD_LOCAL keeps this
  // copy's symbols from serving libraries loaded later.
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
#endif

void* ModuleCopy::Create(const char16_t* identifier) const {
  // Null when nothing is loaded or the export is absent, so Make then returns an empty holder.
  auto factory = Symbol<void* (*)(const char16_t*)>("GetExportInterface");
  return factory == nullptr ? nullptr : factory(identifier);
}

}  // namespace qtelrec::testing
