// Test faults as a decorator of the collection route: the answer refused, its reply's CRC or
// length made wrong, the connection closed after the headers or halfway through the body, or
// the answer delayed. "serve --fault KIND" names one.
#ifndef QTELREC_COLLECTOR_HTTP_FAULTS_H_
#define QTELREC_COLLECTOR_HTTP_FAULTS_H_

#include <string>

#include "collector/http/http_server.h"

namespace qtelrec::collector {

// A fault that "serve --fault" injects into the collection route's answers, for tests.
struct Fault {
  enum class Kind { kNone, kRefuse, kWrongCrc, kWrongLength, kClose, kCut, kDelay };
  Kind kind = Kind::kNone;
  int delay_ms = 0;
};

// "refuse", "wrong-crc", "wrong-length", "close", "cut" or "delay=MS" (MS 1 to 600000). False
// with the reason for any other text.
bool ParseFault(const std::string& text, Fault* fault, std::string* error);

// The handler with the fault applied to what it answers.
HttpServer::AsyncHandler WithFault(HttpServer::AsyncHandler handler, Fault fault);

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_HTTP_FAULTS_H_
