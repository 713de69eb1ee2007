/*
 * Parses a fault's name and wraps a route's handler so that its answers show that fault. WithFault
 * either answers in the handler's place or passes it a callback that alters the finished response
 * before sending it on.
 */
#include "collector/http/faults.h"

#include <chrono>

#include "collector/ingest/protocol.h"

namespace qtelrec::collector {

bool ParseFault(const std::string& text, Fault* fault, std::string* error) {
  using Kind = Fault::Kind;
  static const std::pair<const char*, Kind> kNames[] = {{"refuse", Kind::kRefuse},
                                                        {"wrong-crc", Kind::kWrongCrc},
                                                        {"wrong-length", Kind::kWrongLength},
                                                        {"close", Kind::kClose},
                                                        {"cut", Kind::kCut}};
  for (const auto& [name, kind] : kNames) {
    if (text == name) {
      fault->kind = kind;
      return true;
    }
  }
  // True only when the text begins with "delay=".
  if (text.rfind("delay=", 0) == 0) {
    std::string digits = text.substr(6);
    // Allowing only digits rules out signs and spaces, and six of them cannot overflow stoi.
    // "delay=250" gives 250, while "delay=0" and "delay=600001" fail the range test and reach the
    // error below.
    if (!digits.empty() && digits.size() <= 6 &&
        digits.find_first_not_of("0123456789") == std::string::npos) {
      int ms = std::stoi(digits);
      if (ms >= 1 && ms <= 600000) {
        fault->kind = Kind::kDelay;
        fault->delay_ms = ms;
        return true;
      }
    }
  }
  *error = "unknown fault \"" + text +
           "\" (refuse, wrong-crc, wrong-length, close, cut or delay=MS, MS 1 to 600000)";
  return false;
}

HttpServer::AsyncHandler WithFault(HttpServer::AsyncHandler handler, Fault fault) {
  using Kind = Fault::Kind;
  if (fault.kind == Kind::kNone) return handler;
  return [handler = std::move(handler), fault](HttpRequest& req, HttpServer::Respond respond) {
    // The wrapped handler is not called, so the request is neither decoded nor stored, as the zero
    // counts in the log say.
    if (fault.kind == Kind::kRefuse) {
      HttpResponse res;
      res.body = BuildReply(RefusedText(Refusal::kFault));
      res.reason = Refusal::kFault;
      res.log_detail =
          std::string("stored=0 quarantined=0 refused=\"") + RefusalText(Refusal::kFault) + "\"";
      return respond(std::move(res));
    }
    // For the other kinds the request is handled as usual, and may be stored, before its answer is
    // altered.
    handler(req, [respond = std::move(respond), fault](HttpResponse res) {
      std::string& reply = res.body;
      if (fault.kind == Kind::kWrongCrc && reply.size() > 3) {
        // XOR with 0xFF flips every bit, so the byte is sure to differ; the size test keeps index
        // 3 inside the body.
        reply[3] = static_cast<char>(reply[3] ^ 0xFF);
      }
      if (fault.kind == Kind::kWrongLength && !reply.empty()) {
        reply[0] = static_cast<char>(reply[0] + 1);
      }
      if (fault.kind == Kind::kDelay) res.delay = std::chrono::milliseconds(fault.delay_ms);
      // Headers go out, then the connection is dropped: nothing, or half the reply.
      if (fault.kind == Kind::kClose) res.cut_after = 0;
      // Half is rounded down: a 25-byte reply is cut after 12.
      if (fault.kind == Kind::kCut) res.cut_after = reply.size() / 2;
      respond(std::move(res));
    });
  };
}

}  // namespace qtelrec::collector
