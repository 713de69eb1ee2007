// Any bytes as the control-file archive: opened and its first entry extracted.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "delivery/archive.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Set up once, on the first input, and shared by all later ones in this process. Without the
  // folder no input could be tried, so failing to create it aborts.
  static const std::string root = [] {
    // A folder of this process's own (its id in the name), made afresh.
    std::string folder =
        (std::filesystem::temp_directory_path() /
         ("qtelrec-fuzz-" + std::to_string(qtelrec::platform::Current()->ProcessId())))
            .string();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!std::filesystem::create_directories(folder, ec)) abort();
#if !defined(_WIN32)
    setenv("QTELREC_SYSTEM_ROOT", folder.c_str(), 1);
#endif
    return folder;
  }();
  std::string archive = root + "/in.zip";
  // The stream is a temporary, destroyed at the end of this statement; that flushes and closes the
  // file before OpenArchive reads it.
  std::ofstream(archive, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  qtelrec::ArchiveHandle handle = qtelrec::OpenArchive(qtelrec::platform::Utf8ToUtf16(archive));
  if (handle != nullptr) {
    qtelrec::ExtractFirstEntry(handle.get(), qtelrec::platform::Utf8ToUtf16(root + "/out.dat"),
                               1u << 20);
    qtelrec::CloseArchive(std::move(handle));
  }
  // Removes the extracted file so that the next input starts without it. The error_code overload
  // does not throw, and a file that was never written is no error.
  std::error_code ec;
  std::filesystem::remove_all(root + "/out.dat", ec);
  return 0;
}
