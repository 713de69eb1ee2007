/*
 * Assembles the collector and runs it: a request comes in through the HTTP server, the intake puts
 * it in the spool on disk, and the dispatcher moves it from there to the store in batches. Open
 * builds these stages from the store outwards and starts the writer last; Run then serves until
 * Stop is called, and the destructor takes the stages down from the servers inwards. Stages point
 * at one another with raw pointers, so the order of building and of tearing down must be kept. An
 * optional second server shows the operator's view, and both servers share the metrics and the
 * readiness check.
 */
#include "collector/app/pipeline.h"

#include <algorithm>
#include <ctime>
#include <system_error>
#include <thread>

#include "collector/app/open_store.h"
#include "collector/http/http_server.h"
#include "collector/http/routes.h"
#include "collector/ingest/dispatcher.h"
#include "collector/ingest/intake.h"
#include "collector/ingest/spool.h"
#include "collector/observe/metrics.h"
#include "collector/observe/refusal_history.h"
#include "collector/observe/request_log.h"
#include "collector/view/operator_view.h"
#include "platform/platform.h"

namespace qtelrec::collector {

namespace {

// Whole seconds since the epoch, the clock shared by the refusal history and the operator's view.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The statuses the servers answer with (any other is "other").
const std::vector<std::string> kStatuses = {"200", "400", "404", "405", "408",
                                            "413", "431", "500", "503"};

}  // namespace

// Declared in the order they are built; destroyed in reverse.
struct Pipeline::Stages {
  ServeConfig config;
  // The writer and the intake keep pointers to this copy. Stages lives on the heap behind a
  // unique_ptr, so its address stays the same.
  FormatCatalogue catalogue;
  // Not owned: it must outlive the pipeline, whose destructor can still write a line to it.
  RequestLog* log;

  MetricsRegistry metrics;
  // Null until Open registers it, which happens before Observe installs the logger that uses it.
  Counter* requests = nullptr;
  RefusalHistory refusals;
  std::unique_ptr<Store> store;
  std::unique_ptr<Spool> spool;
  uint64_t segment_bytes = 0;
  std::unique_ptr<Dispatcher> writer;
  std::unique_ptr<Intake> intake;
  std::unique_ptr<OperatorView> view;
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<HttpServer> ui;
  int port = 0;
  int ui_port = 0;

  HttpServer::Limits Limits() const {
    HttpServer::Limits limits;
    limits.max_connections = static_cast<size_t>(config.max_connections);
    limits.max_per_client = static_cast<size_t>(config.max_per_client);
    limits.request_deadline = std::chrono::milliseconds(config.deadline_ms);
    limits.idle_timeout = std::chrono::milliseconds(config.idle_timeout_ms);
    size_t cores = std::thread::hardware_concurrency();
    // A positive setting is taken as it is. Otherwise half the cores, held between 2 and 8: 8
    // cores give 4, 64 give 8. hardware_concurrency may return 0 when the number is unknown, and
    // that gives 2.
    limits.io_threads = config.io_threads > 0 ? static_cast<size_t>(config.io_threads)
                                              : std::clamp<size_t>(cores / 2, 2, 8);
    return limits;
  }
  // Installed on both servers, so their requests add to the same counter, log and refusal history.
  void Observe(HttpServer* s) {
    s->SetLogger([this](const HttpRequest& req, const HttpResponse& res,
                        std::chrono::microseconds took) {
      log->Request(req.method, req.path, res.status, res.log_detail, took);
      std::string status = std::to_string(res.status);
      requests->Add({req.path, status, RefusalText(res.reason)});
      if (res.reason != Refusal::kNone) refusals.Count(res.reason, Now());
    });
  }
};

// Only stores its arguments. What can fail is left to Open, which can report an error.
Pipeline::Pipeline(ServeConfig config, FormatCatalogue catalogue, RequestLog* log)
    : stages_(std::make_unique<Stages>()) {
  stages_->config = std::move(config);
  stages_->catalogue = std::move(catalogue);
  stages_->log = log;
}

Pipeline::~Pipeline() {
  if (!stages_) return;
  // Reverse order: the servers (no request comes in), the intake, the store's writer (what the
  // spool holds goes to the store for up to the drain time; the rest at the next start), the
  // spool, then the store.
  stages_->ui.reset();
  // The metrics and health routes call into the spool, the writer and the store through raw
  // pointers, so both servers must be gone before those are.
  stages_->server.reset();
  stages_->view.reset();
  stages_->intake.reset();
  // Null when Open failed at the store or the spool, and in the second case there is no spool to
  // ask either. After a failed bind the writer exists but was never started, so its Stop has to
  // accept that.
  if (stages_->writer) {
    stages_->writer->Stop(std::chrono::milliseconds(stages_->config.drain_ms));
    // Asked after Stop, so the number is what the drain time was too short to write.
    if (stages_->spool->waiting() > 0) {
      stages_->log->Line(std::to_string(stages_->spool->waiting()) +
                         " request(s) stay in the spool for the next start");
    }
  }
  // The writer goes before the spool and the store it points at. The spool goes before the store,
  // because its new_id callback draws ids from it.
  stages_->writer.reset();
  stages_->spool.reset();
  stages_->store.reset();
}

// On failure it returns at once with the reason in *error and leaves the stages built so far to
// the destructor.
bool Pipeline::Open(std::string* error) {
  Stages& s = *stages_;
  // Labels from closed sets: the routes' paths, the statuses, the refusal reasons.
  std::vector<std::string> tables;
  for (const TableFormat& t : s.catalogue.tables()) tables.push_back(platform::Utf16ToUtf8(t.name));
  s.requests = s.metrics.AddCounter(
      "qtelrec_requests_total", "Requests answered, by path, status and refusal reason.",
      {{"path", KnownPaths()}, {"status", kStatuses}, {"reason", RefusalTexts()}});
  Intake::Figures figures;
  figures.stored = s.metrics.AddCounter("qtelrec_records_stored_total", "Records stored, by table.",
                                        {{"table", tables}});
  figures.quarantined = s.metrics.AddCounter("qtelrec_records_quarantined_total",
                                             "Parts of requests put in quarantine.");
  figures.commit_seconds = s.metrics.AddHistogram(
      "qtelrec_commit_seconds", "Time to make a request durable in the spool.",
      {0.001, 0.002, 0.005, 0.01, 0.025, 0.05, 0.1, 1.0});

  s.store = OpenStore(s.config.store, Store::Mode::kCreate);
  // Prepare is tried only on a store that opened, and either failure leaves its text in error().
  if (!s.store->ok() || !s.store->Prepare(s.catalogue)) {
    *error = s.config.store.Name() + ": " + s.store->error();
    return false;
  }
  // Accepted requests wait in the spool until the store's writer has committed them.
  Spool::Options spool_options;
  spool_options.folder = s.config.spool;
  spool_options.max_bytes = static_cast<uint64_t>(s.config.spool_max_bytes);
  // An eighth of the spool's bound, but at least 4096 bytes and at most 64 MiB. The default bound
  // of 1 GiB would give 128 MiB, so it is cut to 64; a bound of 80 MiB gives 10.
  spool_options.segment_bytes =
      std::min<uint64_t>(uint64_t{64} << 20, std::max<uint64_t>(spool_options.max_bytes / 8, 4096));
  // Each request's id in the store is drawn as it is written, on the spool's thread (a new
  // block of SQLite ids may wait for the store's writer).
  Store* ids = s.store.get();
  spool_options.new_id = [ids] { return ids->NewId(); };
  s.segment_bytes = spool_options.segment_bytes;
  s.spool = Spool::Open(spool_options, error);
  if (s.spool == nullptr) return false;
  // Requests left in the spool already have their ids. New ids must start above them before the
  // intake takes anything, or a new request could be given the id of one still waiting.
  s.store->IdsAbove(s.spool->largest_id_found());
  if (s.spool->waiting() > 0) {
    s.log->Line(std::to_string(s.spool->waiting()) +
                " request(s) left in the spool by the last run go to the store first");
  }
  Dispatcher::Limits batch;
  batch.max_rows = static_cast<size_t>(s.config.batch_rows);
  // An explicit 0 is kept, so ClickHouse can also be told not to wait. Only a negative value falls
  // back to the store's own default.
  batch.max_delay = std::chrono::milliseconds(
      s.config.batch_ms >= 0 ? s.config.batch_ms : s.config.store.clickhouse.empty() ? 0 : 1000);
  // ClickHouse makes a part per table of each insert: however fast requests come, an insert
  // begins at least half the delay after the previous one ended (fewer than two per delay; the
  // batch grows instead). SQLite writes a full batch at once.
  if (!s.config.store.clickhouse.empty()) batch.min_interval = batch.max_delay / 2;
  RequestLog* log = s.log;
  // Built here because the gauges below need its address, but idle until Start at the end.
  s.writer = std::make_unique<Dispatcher>(s.spool.get(), s.store.get(), &s.catalogue, batch,
                                          [log](const std::string& line) { log->Line(line); });
  s.intake = std::make_unique<Intake>(&s.catalogue, s.spool.get(), figures);
  Spool* spool = s.spool.get();
  Dispatcher* writer = s.writer.get();
  // The gauges keep the pointer and read the value when the metrics are asked for, so nothing has
  // to update them.
  s.metrics.AddGauge("qtelrec_spool_bytes", "Bytes the spool holds.",
                     [spool] { return static_cast<double>(spool->bytes()); });
  s.metrics.AddGauge("qtelrec_spool_max_bytes", "The spool's bound.",
                     [spool] { return static_cast<double>(spool->max_bytes()); });
  s.metrics.AddGauge("qtelrec_spool_requests_waiting",
                     "Requests in the spool not yet in the store.",
                     [spool] { return static_cast<double>(spool->waiting()); });
  s.metrics.AddGauge("qtelrec_batch_gathering_rows",
                     "Rows in the batch being gathered while the previous one is written.",
                     [writer] { return static_cast<double>(writer->figures().gathering_rows); });
  s.metrics.AddGauge("qtelrec_store_up", "Whether the store's last write succeeded.",
                     [writer] { return writer->figures().store_ok ? 1.0 : 0.0; });
  s.metrics.AddCounterFrom("qtelrec_store_errors_total",
                           "Batch writes the store refused or failed.",
                           [writer] { return static_cast<double>(writer->figures().store_errors); });
  s.metrics.AddCounterFrom("qtelrec_store_retries_total",
                           "Batch writes tried again after a failure.",
                           [writer] { return static_cast<double>(writer->figures().retries); });
  Histogram* batch_rows =
      s.metrics.AddHistogram("qtelrec_batch_rows", "Rows per batch written to the store.",
                             {10, 100, 1000, 10000, 50000, 100000, 1000000});
  Histogram* flush_seconds = s.metrics.AddHistogram(
      "qtelrec_flush_seconds", "Time to write one batch to the store.",
      {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1.0, 5.0, 30.0});
  // Set before Start, so that the first batch, which may be one left by the last run, is counted
  // too.
  s.writer->SetObserver([batch_rows, flush_seconds](size_t rows, double seconds) {
    batch_rows->Observe(static_cast<double>(rows));
    flush_seconds->Observe(seconds);
  });

  s.server = std::make_unique<HttpServer>(s.Limits());
  // Routes and logger are in place before Bind, so the server knows its paths before a client can
  // connect.
  AddCollectionRoute(s.server.get(), s.intake.get(), s.config.fault);
  AddLegacyRoute(s.server.get(), s.intake.get(), s.config.fault);
  AddControlRoute(s.server.get(), s.config.control);
  AddMetricsRoute(s.server.get(), &s.metrics);
  Store* store = s.store.get();
  // Ready while the spool takes requests with room to spare (below 90% of its bound, a
  // segment's worth free on its disk): a store that is down or slow is what the spool is for.
  uint64_t segment_bytes = s.segment_bytes;
  // The store's reads are asked too, and told: a store that cannot be read is reported, but
  // does not take the collector out of the balancer (its spool still takes requests).
  auto ready = [spool, writer, segment_bytes, store] {
    Readiness r;
    // An empty string means that the store answered; otherwise it is the error, which goes into
    // the reason text.
    std::string reads = store->Ping();
    // The byte count and the free space are read once, so that the verdict and the text show the
    // same figures.
    uint64_t bytes = spool->bytes();
    uint64_t free_disk = spool->free_disk_bytes();
    auto figures = writer->figures();
    // Divides before multiplying, so that a very large bound cannot overflow. With the default of
    // 1073741824 bytes the limit is 966367638.
    r.ready = !spool->broken() && bytes < spool->max_bytes() / 10 * 9 &&
              free_disk >= segment_bytes;
    // Written whether ready or not, so a healthy answer also shows how full the spool is. Error
    // texts are cut to 200 characters.
    r.reason = std::string("spool ") + (spool->broken() ? "broken" : "writable") + ", " +
               std::to_string(bytes) + " of " + std::to_string(spool->max_bytes()) + " bytes, " +
               std::to_string(free_disk) + " bytes free on its disk, " +
               std::to_string(spool->waiting()) + " request(s) waiting; store " +
               (figures.store_ok ? "up" : "failing: " + figures.last_error.substr(0, 200)) +
               "; store reads " + (reads.empty() ? "answer" : "fail: " + reads.substr(0, 200));
    return r;
  };
  AddHealthRoutes(s.server.get(), ready);
  s.Observe(s.server.get());

  // With the operator's view off there is no second server, and its figures count as zeros.
  auto figures_of = [](const std::unique_ptr<HttpServer>& server) {
    return server ? server->figures() : HttpServer::Figures{};
  };
  // Makes a reader that adds one field over both servers, chosen by a pointer to member. Capturing
  // s by reference outlives this call, because s names the heap object and not a local. The
  // servers are looked up at each reading, so the operator's server, created further down, is
  // counted as well.
  auto sum = [&s, figures_of](uint64_t HttpServer::Figures::*field) {
    return [&s, figures_of, field] {
      return static_cast<double>(figures_of(s.server).*field + figures_of(s.ui).*field);
    };
  };
  s.metrics.AddGauge("qtelrec_connections_open", "Connections open now.",
                     sum(&HttpServer::Figures::connections_open));
  s.metrics.AddGauge("qtelrec_in_flight", "Requests being handled now.",
                     sum(&HttpServer::Figures::requests_in_flight));
  s.metrics.AddCounterFrom("qtelrec_connections_refused_busy_total",
                           "Connections answered 503 past the cap on connections.",
                           sum(&HttpServer::Figures::refused_busy));
  s.metrics.AddCounterFrom("qtelrec_connections_refused_per_client_total",
                           "Connections answered 503 past the cap per client address.",
                           sum(&HttpServer::Figures::refused_per_client));
  s.metrics.AddCounterFrom("qtelrec_connections_refused_no_room_total",
                           "Connections answered 503 for want of a descriptor or memory.",
                           sum(&HttpServer::Figures::refused_no_room));
  s.metrics.AddCounterFrom("qtelrec_requests_timed_out_total",
                           "Requests answered 408 at their deadline.",
                           sum(&HttpServer::Figures::timed_out));
  s.metrics.AddCounterFrom("qtelrec_requests_no_worker_total",
                           "Requests answered 503 because no worker thread could start.",
                           sum(&HttpServer::Figures::no_worker));
  s.metrics.AddCounterFrom("qtelrec_handler_errors_total",
                           "Requests answered 500 because their handler failed.",
                           sum(&HttpServer::Figures::handler_errors));

  // Takes the port without serving yet; that begins with Listen in Run. The returned port is kept,
  // since it can differ from the setting when that is 0.
  s.port = s.server->Bind(s.config.address, s.config.port, error);
  if (s.port <= 0) {
    *error = "cannot listen on " + s.config.address + ":" + std::to_string(s.config.port) + ": " +
             *error;
    return false;
  }
  if (s.config.ui_port >= 0) {
    RefusalHistory* refusals = &s.refusals;
    s.view = std::make_unique<OperatorView>(
        store,
        [refusals](int64_t bucket, int64_t since) {
          std::vector<std::pair<std::string, Store::Series>> out;
          // Turns the history's (start, count) pairs for each reason into the series type that the
          // view uses for the store's own figures.
          for (auto& [reason, points] : refusals->Since(bucket, since)) {
            Store::Series series;
            for (const auto& [start, n] : points) series.push_back({start, n});
            out.emplace_back(reason, std::move(series));
          }
          return out;
        },
        Now, s.config.chart_js);
    HttpServer::Limits ui = s.Limits();
    ui.io_threads = 2;  // an operator's page and a scraper, not the collection's load
    s.ui = std::make_unique<HttpServer>(ui);
    AddViewRoutes(s.ui.get(), s.view.get());
    AddMetricsRoute(s.ui.get(), &s.metrics);
    AddHealthRoutes(s.ui.get(), ready);
    s.Observe(s.ui.get());
    s.ui_port = s.ui->Bind(s.config.ui_address, s.config.ui_port, error);
    if (s.ui_port <= 0) {
      *error = "cannot listen on " + s.config.ui_address + ":" + std::to_string(s.config.ui_port) +
               " for the operator's view: " + *error;
      return false;
    }
  }
  // Comes after the last point where Open can fail, so a collector that cannot listen does not
  // begin writing to the store. Requests left in the spool can move from here on, before Run is
  // called.
  s.writer->Start();
  return true;
}

int Pipeline::port() const { return stages_->port; }
int Pipeline::ui_port() const { return stages_->ui_port; }

// Blocks the calling thread on the collection server, with the operator's server on a thread of
// its own. Needs a successful Open first.
bool Pipeline::Run(std::string* error) {
  Stages& s = *stages_;
  std::thread ui_thread;
  if (s.ui) {
    // The std::thread constructor throws when the system has no thread to give. The collection
    // server has not begun to listen at that point, so returning leaves nothing running to join.
    try {
      ui_thread = std::thread([&s] { s.ui->Listen(); });
    } catch (const std::system_error& e) {
      *error = std::string("cannot start the operator's view: ") + e.what();
      return false;
    }
  }
  bool listened = s.server->Listen();
  // Needed however Listen ended: if the collection server fails, nobody else may stop the
  // operator's server, and the join below would wait for ever. After Pipeline::Stop this is a
  // second Stop on the same server.
  if (s.ui) s.ui->Stop();
  if (ui_thread.joinable()) ui_thread.join();
  if (!listened) *error = "the collection server is not bound";
  return listened;
}

// Ends the listening, which lets Run return. The spool is not drained here; that is left to the
// destructor. Needs the collection server that Open builds.
void Pipeline::Stop() {
  stages_->server->Stop();
  if (stages_->ui) stages_->ui->Stop();
}

}  // namespace qtelrec::collector
