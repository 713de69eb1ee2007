// A hostile server on loopback, reached through the real HTTP helper: replies of a gigabyte,
// bodies that never end, replies cut short, a download of gigabytes, an archive that inflates
// a thousandfold, an entry name longer than any buffer. Each case runs the module's call in a
// child process under a deadline and checks its result, its peak memory and what it left on
// disk: what the server sends must not decide the module's memory or disk.
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "collector/ingest/protocol.h"
#include "platform/platform.h"
#include "qtelrec/qtelrec.h"
#include "support/bounded_run.h"
#include "support/loopback_server.h"
#include "support/module_copy.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

namespace fs = std::filesystem;
using testing::ModuleCopy;
using testing::SendAll;
using testing::TestRoot;

constexpr char kFormats[] = "pub:1 type:byte\r\na:11 n:int\r\n";
constexpr char kData[] = "ProgramData/Varnel/PLX/";
constexpr char kCache[] = "ProgramData/Varnel/PLX/qich3/";
const std::string kRecord("\x0b\x00\x07\x00\x00\x00", 6);

// What one path of the server answers: a header (or none) and a body source that may go on
// without end.
struct Behaviour {
  std::string head;                      // status line and headers
  std::function<bool(int socket)> body;  // sends the body; false: stop at once
};

// Zeros without end, or up to `total` bytes.
std::function<bool(int)> Zeros(uint64_t total) {
  return [total](int socket) {
    static const std::string block(1 << 16, '\0');
    for (uint64_t sent = 0; sent < total; sent += block.size()) {
      if (!SendAll(socket, block.data(), block.size())) return false;
    }
    return true;
  };
}

std::function<bool(int)> Bytes(std::string bytes) {
  return [bytes](int socket) { return SendAll(socket, bytes.data(), bytes.size()); };
}

// A loopback server whose paths are answered by their behaviours.
class HostileServer {
 public:
  explicit HostileServer(std::map<std::string, Behaviour> paths)
      : paths_(std::move(paths)), server_([this](int socket, const std::string& request) {
          auto it = paths_.find(testing::LoopbackServer::PathOf(request));
          if (it != paths_.end() &&
              SendAll(socket, it->second.head.data(), it->second.head.size())) {
            it->second.body(socket);
          }
        }) {}
  std::string Url(const std::string& path) const { return server_.base_url() + path; }

 private:
  std::map<std::string, Behaviour> paths_;
  testing::LoopbackServer server_;
};

std::string Head(uint64_t length) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A zip archive with one entry, deflated.
std::string Zip(const std::string& path, const std::string& name, const std::string& data,
                uint64_t zeros_after = 0) {
  zipFile zip = zipOpen64(path.c_str(), 0);
  zip_fileinfo info = {};
  zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9,
                        zeros_after > 0xFFFFFFFFull ? 1 : 0);
  zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
  const std::string block(1 << 20, '\0');
  for (uint64_t done = 0; done < zeros_after; done += block.size()) {
    zipWriteInFileInZip(zip, block.data(), static_cast<unsigned>(block.size()));
  }
  zipCloseFileInZip(zip);
  zipClose(zip, nullptr);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint64_t FolderBytes(const std::string& folder) {
  uint64_t total = 0;
  std::error_code ec;
  // The child creates and removes files meanwhile: one gone since it was listed counts 0.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code size_error;
    uint64_t size = it->is_regular_file(size_error) ? it->file_size(size_error) : 0;
    if (!size_error) total += size;
  }
  return total;
}

// One installation with the real HTTP helper, its servers on the hostile server.
class Installation {
 public:
  explicit Installation(const std::string& server, const std::string& update_server)
      : module_(root_, "module") {
    module_.WriteBeside("qfmt.dat", kFormats);
    module_.WriteBeside("qctrl.dat", "[common]\r\nproduct=3\r\nserver1=" + server +
                                         "\r\nupdateserver=" + update_server +
                                         "\r\n[a]\r\npriority=1\r\n");
    testing::PlaceHelperInWorkFolder(root_, QTELREC_HELPER_FILE);
    fs::copy_file(QTELREC_COMPONENT_FILE, module_.folder() + "/" + testing::ModuleFile("qsbwdet2"));
    module_.WriteBeside("qsbwdet2.ini", "[control]\nversion=2\n");
    root_.Write(std::string(kData) + "qnetctrl.dat", "[common]\r\nupdateversion=1\r\n");
    char name[64];
    std::snprintf(name, sizeof name, "11-%x-5f5e1000-1.ich",
                  platform::Crc32(kRecord.data(), kRecord.size()));
    cached_ = std::string(kCache) + name;
    root_.Write(cached_, kRecord);
    module_.Load();
  }

  int SendCached() {
    auto info = module_.Make<PublicInfo>(QTELREC_ID_PUBLIC_INFO);
    info->Init();
    info->SavePublicInfo("\x01\x00\x07", 3);
    info.reset();
    auto s = module_.Make<ReportSender>(QTELREC_ID_REPORT_SENDER);
    int result = s->Init() == 1 ? s->SendCached(nullptr) : 0;
    s.reset();
    return result;
  }

  std::vector<std::string> DataFolder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_.Native(kData))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TestRoot root_;
  ModuleCopy module_;
  std::string cached_;
};

TEST(HostileServerTest, WhatTheServerSendsDecidesNeitherMemoryNorDisk) {
  TestRoot scratch;
  const std::string accepted = collector::BuildReply("[common]\r\nresult=1\r\n");
  const std::string control = "[common]\r\nupdateversion=2\r\n";
  const std::string long_name(600, 'n');
  const std::string bomb = Zip(scratch.Native("bomb.zip"), "qnetctrl.dat", control, 256u << 20);
  const std::string long_entry = Zip(scratch.Native("long.zip"), long_name, control);
  // Past a control file's bound (2 MiB) by as little as an archive of a few KiB can be.
  const std::string over = Zip(scratch.Native("over.zip"), "qnetctrl.dat", control, 3u << 20);
  ASSERT_LT(bomb.size(), 2u << 20);

  HostileServer server({
      {"/ok", {Head(accepted.size()), Bytes(accepted)}},
      {"/huge", {Head(1ull << 30), Zeros(1ull << 30)}},
      {"/endless",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
        [](int socket) {
          std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
          while (SendAll(socket, chunk.data(), chunk.size())) {
          }
          return false;
        }}},
      // A valid accepted reply, but the connection closes before the length announced.
      {"/cut", {Head(accepted.size() + 100), Bytes(accepted)}},
      {"/download-2g", {Head(2ull << 30), Zeros(2ull << 30)}},
      {"/bomb", {Head(bomb.size()), Bytes(bomb)}},
      {"/long-name", {Head(long_entry.size()), Bytes(long_entry)}},
      {"/over", {Head(over.size()), Bytes(over)}},
  });

  struct Case {
    const char* what;
    std::string collection;  // path of the collection server
    std::string update;      // path of the refresh server
    int expected;
    bool record_sent;       // the cached record was deleted as accepted
    std::string installed;  // the control file afterwards
  } cases[] = {
      {"an accepted reply deletes what it covers", "/ok", "/none", 1, true,
       "[common]\r\nupdateversion=1\r\n"},
      {"a gigabyte reply is cut off", "/huge", "/none", 0, false,
       "[common]\r\nupdateversion=1\r\n"},
      {"an endless chunked reply is cut off", "/endless", "/none", 0, false,
       "[common]\r\nupdateversion=1\r\n"},
      {"a reply cut short is a failed post", "/cut", "/none", 0, false,
       "[common]\r\nupdateversion=1\r\n"},
      {"a 2 GiB download stops at the archive limit", "/ok", "/download-2g", 1, true,
       "[common]\r\nupdateversion=1\r\n"},
      {"an archive that inflates 256 MiB keeps the old control file", "/ok", "/bomb", 1, true,
       "[common]\r\nupdateversion=1\r\n"},
      {"an entry of 3 MiB keeps the old control file", "/ok", "/over", 1, true,
       "[common]\r\nupdateversion=1\r\n"},
      {"an entry name of 600 bytes is installed by its content", "/ok", "/long-name", 1, true,
       control},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installation installation(server.Url(c.collection), server.Url(c.update));
    uint64_t peak_disk = 0;
    std::string data = installation.root_.Native("ProgramData");
    testing::BoundedResult run =
        testing::RunBounded([&] { return installation.SendCached(); }, 60,
                            [&] { peak_disk = std::max(peak_disk, FolderBytes(data)); });
    EXPECT_TRUE(run.finished);
    // The archive limit (16 MiB) and the control file's (2 MiB), with room for the rest.
    EXPECT_LE(peak_disk, 19u << 20) << "peak disk use " << peak_disk;
    EXPECT_EQ(run.result, c.expected);
    EXPECT_LT(run.peak_kb, 200 * 1024) << "peak memory " << run.peak_kb << " KiB";
    EXPECT_EQ(installation.root_.Exists(installation.cached_), !c.record_sent);
    EXPECT_EQ(installation.root_.Read(std::string(kData) + "qnetctrl.dat"), c.installed);
    // Nothing of a download or an extraction stays behind.
    EXPECT_EQ(installation.DataFolder(),
              (std::vector<std::string>{"log", "qich3", "qnetctrl.dat"}));
    EXPECT_LT(FolderBytes(installation.root_.Native("ProgramData")), 1u << 20);
  }
}

}  // namespace
}  // namespace qtelrec
