#include "collector/app/formats.h"

#include "format/format_check.h"
#include "platform/platform.h"

namespace qtelrec::collector {

namespace {

const char* StatusText(platform::Status status) {
  switch (status) {
    case platform::Status::kNotFound:
      return "no such file";
    case platform::Status::kAccessDenied:
      return "access denied";
    case platform::Status::kTooLarge:
      return "larger than 2 MiB";
    case platform::Status::kBadData:
      return "not a regular file";
    default:
      return "cannot be read";
  }
}

}  // namespace

bool LoadFormats(const std::string& path, FormatCatalogue* catalogue, std::string* error) {
  std::string bytes;
  platform::Status status = platform::Current()->ReadFile(
      platform::Utf8ToUtf16(path), FormatCatalogue::kMaxFileSize, &bytes);
  if (status != platform::Status::kOk) {
    *error = "cannot read the formats file " + path + ": " + StatusText(status);
    return false;
  }
  std::vector<FormatProblem> problems = CheckFormatsText(bytes, catalogue);
  if (!problems.empty()) {
    *error = path + ": " + problems.front().text;
    if (problems.size() > 1) *error += " (and " + std::to_string(problems.size() - 1) + " more)";
    return false;
  }
  if (catalogue->tables().empty()) {
    *error = path + ": no table formats";
    return false;
  }
  return true;
}

}  // namespace qtelrec::collector
