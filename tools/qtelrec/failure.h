// A failure of a host command: reported as one line on standard error, exit status 1.
#ifndef QTELREC_TOOLS_QTELREC_FAILURE_H_
#define QTELREC_TOOLS_QTELREC_FAILURE_H_

#include <string>

namespace qtelrec::host {

struct Failure {
  std::string message;
};
[[noreturn]] inline void Fail(const std::string& message) { throw Failure{message}; }

}  // namespace qtelrec::host

#endif  // QTELREC_TOOLS_QTELREC_FAILURE_H_
