// A failure of a host command: reported as one line on standard error, exit status 1; a
// usage error (a bad option, a value that does not fit its field) has status 2.
#ifndef QTELREC_TOOLS_QTELREC_FAILURE_H_
#define QTELREC_TOOLS_QTELREC_FAILURE_H_

#include <string>

namespace qtelrec::host {

struct Failure {
  std::string message;
  int status = 1;
};
[[noreturn]] inline void Fail(const std::string& message) { throw Failure{message, 1}; }
[[noreturn]] inline void FailUsage(const std::string& message) { throw Failure{message, 2}; }

}  // namespace qtelrec::host

#endif  // QTELREC_TOOLS_QTELREC_FAILURE_H_
