// What the module will make of a formats file, and what looks wrong in it: the checks that the
// host's "check" command and the collector's start-up share, so that both judge a file alike.
// Pure functions over the file's bytes; thread-safe.
#ifndef QTELREC_FORMAT_FORMAT_CHECK_H_
#define QTELREC_FORMAT_FORMAT_CHECK_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "format/format_catalogue.h"

namespace qtelrec {

struct FormatProblem {
  size_t line = 0;   // the line it is about (1 on; lines end with a carriage return), 0: the file
  std::string text;  // UTF-8: what is wrong and what the module does about it, "line N ..." first
};

// Parses `bytes` (the file as read, in the ANSI code page) into `catalogue` exactly as the
// module does, and returns what looks wrong, in this order: lines that end with a line feed
// alone, the line where parsing stopped (it does not parse, or repeats a table's id or name),
// fields of an unknown type, no table 1 (the public information).
std::vector<FormatProblem> CheckFormatsText(std::string_view bytes, FormatCatalogue* catalogue);

}  // namespace qtelrec

#endif  // QTELREC_FORMAT_FORMAT_CHECK_H_
