// Test support: the test double of the HTTP helper (tests/fake_helper/), seen from a test. The
// double reads its canned replies from, and records each request into, a folder of the test's
// root that QTELREC_FAKE_HELPER_DIR names; this class is the one place that knows its files.
#ifndef QTELREC_TESTS_SUPPORT_FAKE_HELPER_H_
#define QTELREC_TESTS_SUPPORT_FAKE_HELPER_H_

#include <filesystem>
#include <string>
#include <string_view>

#include "support/test_root.h"

namespace qtelrec::testing {

class FakeHelper {
 public:
  // Makes the folder "fake" below the root and names it for the double.
  explicit FakeHelper(const TestRoot& root) : root_(root) {
    root_.MakeFolder("fake");
    SetEnv("QTELREC_FAKE_HELPER_DIR", root_.Native("fake"));
  }

  // The reply to every request that has none of its own; request n's own reply.
  void Reply(std::string_view bytes) const { root_.Write("fake/reply.bin", bytes); }
  void Reply(int n, std::string_view bytes) const {
    root_.Write(Numbered("reply-", n, ".bin"), bytes);
  }
  // No reply (a request then gets no body at all).
  void ForgetReply() const { Remove("fake/reply.bin"); }
  void ForgetReply(int n) const { Remove(Numbered("reply-", n, ".bin")); }
  // What Perform returns for every request (the default is 1).
  void Result(std::string_view perform) const { root_.Write("fake/result", perform); }
  // Replies are delivered in pieces of this many bytes (whole by default).
  void Chunk(std::string_view bytes) const { root_.Write("fake/chunk", bytes); }

  // How many requests were made; the count starts again from 0.
  int Requests() const {
    return root_.Exists("fake/count") ? std::stoi(root_.Read("fake/count")) : 0;
  }
  void ResetCount() const { Remove("fake/count"); }
  // Request n's body, and its settings ("method=...\ntimeout=...\nurl=...\nsize=...\nthird=...\n").
  std::string Body(int n) const { return root_.Read(Numbered("request-", n, ".body")); }
  std::string Info(int n) const { return root_.Read(Numbered("request-", n, ".txt")); }

 private:
  static std::string Numbered(const char* prefix, int n, const char* suffix) {
    return std::string("fake/") + prefix + std::to_string(n) + suffix;
  }
  void Remove(const std::string& relative) const {
    std::error_code ec;
    std::filesystem::remove(root_.Native(relative), ec);
  }

  const TestRoot& root_;
};

}  // namespace qtelrec::testing

#endif  // QTELREC_TESTS_SUPPORT_FAKE_HELPER_H_
