/*
 * Turns the argument list into a CommandLine. CLI11 is told where each option's value goes, so the
 * parse writes straight into the caller's ServeConfig and StoreConfig, and the values they held
 * before serve as defaults. Checks that CLI11 is not given follow the parse: a store must be named
 * and the fault text must be understood. Last, the paths are made absolute and the spool's folder
 * is filled in, which relies on the database path having been made absolute first.
 */
#include "collector/cli/options.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>

#include "collector/http/faults.h"
#include "qtelrec/qtelrec.h"

namespace qtelrec::collector {

namespace {

// A path as given, made absolute against the working directory (empty stays empty).
std::string Absolute(const std::string& path) {
  // Empty means "not given", as for a control file that is not served; turned into the working
  // directory it would pass for a real path.
  if (path.empty()) return path;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // Normalizing works on the text alone, so the file need not exist yet and symbolic links are not
  // followed: from /srv, "data/../a.db" becomes "/srv/a.db". A path that cannot be made absolute
  // stays as given.
  return ec ? path : absolute.lexically_normal().string();
}

}  // namespace

int ParseCommandLine(int argc, char** argv, CommandLine* out) {
  ServeConfig& c = out->serve;
  StoreConfig& store = c.store;
  CLI::App app("qtelrec-collector: the reference collection server and its store",
               "qtelrec-collector");
  app.set_version_flag("--version", std::string("qtelrec-collector ") + QTELREC_VERSION_STRING);
  // Exactly one subcommand is accepted, so just one of the four parsed() tests below sets the
  // command.
  app.require_subcommand(1);
  // An option given twice takes its last value, as a later word overrides an earlier one.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Each subcommand gets its own copy of these options, all bound to the same StoreConfig. They
  // cannot clash, since only one subcommand is parsed.
  auto store_options = [&](CLI::App* sub) {
    sub->add_option("--db", store.db, "the SQLite database file");
    sub->add_option("--clickhouse", store.clickhouse,
                    "the URL of a ClickHouse server's HTTP interface (instead of --db)");
    // capture_default_str reads the field at this moment, so the help shows what the config held
    // before parsing.
    sub->add_option("--database", store.database, "the ClickHouse database")
        ->capture_default_str();
    sub->add_option("--cluster", store.cluster,
                    "a ClickHouse cluster: write to this node's shard, read every shard");
  };
  // Outlives the parse, which writes the option's text here; ParseFault turns it into a Fault
  // afterwards.
  std::string fault;
  CLI::App* serve = app.add_subcommand("serve", "serve collection requests, legacy reports and "
                                                "the control file, storing what arrives");
  store_options(serve);
  serve->add_option("--formats", c.formats, "the formats file (qfmt.dat)")->required();
  serve->add_option("--address", c.address, "the address to serve collection on")
      ->capture_default_str();
  serve->add_option("--port", c.port, "the port (0: any free one)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  serve->add_option("--control", c.control,
                    "the control file served (zipped) at /telrec/qctrl.telrec");
  serve->add_option("--max-connections", c.max_connections, "connections open at once")
      ->capture_default_str()
      ->check(CLI::Range(1L, 1000000L));
  serve->add_option("--max-per-client", c.max_per_client,
                    "connections open at once from one client address (0: no bound; raise it "
                    "behind a load balancer)")
      ->capture_default_str()
      ->check(CLI::Range(0L, 1000000L));
  serve->add_option("--deadline-ms", c.deadline_ms, "time to send a whole request")
      ->capture_default_str()
      ->check(CLI::Range(1L, 1000000L));
  serve->add_option("--idle-timeout-ms", c.idle_timeout_ms,
                    "time a kept-alive connection may wait for its next request")
      ->capture_default_str()
      ->check(CLI::Range(1L, 3600000L));
  // No default is captured here: it depends on the machine, so the help describes it in words.
  // --batch-ms does the same because its default depends on the store.
  serve->add_option("--io-threads", c.io_threads,
                    "threads that read requests and write answers (default: one per two cores, "
                    "2 to 8)")
      ->check(CLI::Range(1L, 256L));
  serve->add_option("--ui-port", c.ui_port,
                    "the operator's view and /metrics on a port of its own (0: any free one; "
                    "off when not given)")
      ->check(CLI::Range(0, 65535));
  serve->add_option("--ui-address", c.ui_address, "the address of the operator's view")
      ->capture_default_str();
  serve->add_option("--spool", c.spool,
                    "the spool's folder (default: FILE.spool beside --db, or qtelrec-spool in "
                    "the working folder with --clickhouse)");
  // The bounds are 65536 bytes (64 KiB) and 2 to the power 50 (1 PiB). The LL suffix keeps the
  // second shift in 64 bits where long has only 32.
  serve->add_option("--spool-max-bytes", c.spool_max_bytes,
                    "what the spool may hold; past it requests are answered 503")
      ->capture_default_str()
      ->check(CLI::Range(1LL << 16, 1LL << 50));
  serve->add_option("--batch-rows", c.batch_rows, "a batch to the store closes at these rows")
      ->capture_default_str()
      ->check(CLI::Range(1L, 10000000L));
  serve->add_option("--batch-ms", c.batch_ms,
                    "or when its first request has waited this long (default: 0 with SQLite, "
                    "1000 with ClickHouse)")
      ->check(CLI::Range(0L, 600000L));
  serve->add_option("--drain-ms", c.drain_ms,
                    "at SIGTERM, how long the spool may go on draining into the store")
      ->capture_default_str()
      ->check(CLI::Range(0L, 3600000L));
  serve->add_option("--fault", fault,
                    "for tests: refuse, wrong-crc, wrong-length, close, cut or delay=MS");
  CLI::App* show = app.add_subcommand("show", "list what the store holds, for people");
  CLI::App* dump = app.add_subcommand(
      "dump", "print the stored records for programs, newest first: id, request id, table id, "
              "time received, then table name, decoded text and raw record in hexadecimal, "
              "tab-separated (or one JSON object per line)");
  for (CLI::App* sub : {show, dump}) {
    store_options(sub);
    sub->add_option("--table", out->table, "one table only, by its formats-file name");
  }
  dump->add_flag("--json", out->json, "one JSON object per line, with the typed values");
  CLI::App* redecode = app.add_subcommand(
      "redecode", "decode the quarantined records again and move those that decode now");
  store_options(redecode);
  // Fills the same field as serve's --formats, but has to be declared again because options belong
  // to one subcommand.
  redecode->add_option("--formats", c.formats, "the formats file (qfmt.dat)")->required();
  try {
    // The help and version exceptions derive from ParseError, so their handlers must stand before
    // its own; otherwise --help would be reported as a usage error with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "qtelrec-collector: " << e.what() << "\n"
              << "(qtelrec-collector --help, or qtelrec-collector COMMAND --help, tells more)\n";
    return 2;
  }
  if (serve->parsed()) out->command = CommandLine::Command::kServe;
  if (show->parsed()) out->command = CommandLine::Command::kShow;
  if (dump->parsed()) out->command = CommandLine::Command::kDump;
  if (redecode->parsed()) out->command = CommandLine::Command::kRedecode;
  // Either option will do, so neither can be marked required above; the pair is checked here, for
  // every subcommand.
  if (store.db.empty() && store.clickhouse.empty()) {
    std::cerr << "qtelrec-collector: --db or --clickhouse is required\n";
    return 2;
  }
  if (!fault.empty()) {
    std::string error;
    if (!ParseFault(fault, &c.fault, &error)) {
      std::cerr << "qtelrec-collector: --fault: " << error << "\n";
      return 2;
    }
  }
  store.db = Absolute(store.db);
  c.formats = Absolute(c.formats);
  c.control = Absolute(c.control);
  // store.db is already absolute here, so "/srv/a.db" gives "/srv/a.db.spool", beside the
  // database. With ClickHouse the bare folder name is placed under the working directory by the
  // next line.
  if (c.spool.empty()) c.spool = store.clickhouse.empty() ? store.db + ".spool" : "qtelrec-spool";
  c.spool = Absolute(c.spool);
  return -1;
}

}  // namespace qtelrec::collector
