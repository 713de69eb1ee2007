/*
 * Packs one file into a zip archive held in memory. Minizip writes to a named file, so the archive
 * is built in a temporary file, read back and then deleted.
 */
#include "collector/http/archive_writer.h"

#include <minizip/zip.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace qtelrec::collector {

bool ZipOneFile(const std::string& path, const std::string& entry_name, std::string* archive) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string temp = (std::filesystem::temp_directory_path() / "qtelrec-zip-XXXXXX").string();
  // mkstemp creates the file and writes its unique name over the X's in `temp`. The descriptor is
  // closed because minizip opens the file by name.
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  close(fd);
  bool ok = false;
  if (zipFile zip = zipOpen64(temp.c_str(), APPEND_STATUS_CREATE)) {
    zip_fileinfo info = {};
    ok = zipOpenNewFileInZip64(zip, entry_name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                               Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0) == ZIP_OK &&
         zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK &&
         zipCloseFileInZip(zip) == ZIP_OK;
    // zipClose stands left of && so that it runs, and frees the handle, even after a failed step.
    ok = zipClose(zip, nullptr) == ZIP_OK && ok;
  }
  // `archive` changes only on success; the temporary file is removed either way.
  if (ok) {
    std::ifstream zipped(temp, std::ios::binary);
    archive->assign((std::istreambuf_iterator<char>(zipped)), std::istreambuf_iterator<char>());
  }
  std::error_code ec;
  std::filesystem::remove(temp, ec);
  return ok;
}

}  // namespace qtelrec::collector
