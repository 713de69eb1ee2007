#include "collector/view/operator_view.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

namespace qtelrec::collector {

namespace {

using nlohmann::json;

constexpr char kPage[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>qtelrec collector</title>
<link rel="icon" href="data:,">
<style>
body { font-family: sans-serif; margin: 1em 2em; color: #222; }
section { margin-bottom: 2em; }
canvas { max-width: 900px; max-height: 300px; }
table { border-collapse: collapse; }
td, th { border: 1px solid #ccc; padding: 2px 6px; text-align: left; font-size: 90%; }
#machines { font-size: 140%; }
</style>
<script src="/chart.js"></script>
</head>
<body>
<h1>What the collector received</h1>
<p>Machines seen: <span id="machines">-</span>.
Range: <select id="range"><option value="hour">last hour, per minute</option>
<option value="days">last days, per hour</option></select></p>
<section><h2>Records per table</h2><canvas id="records"></canvas></section>
<section><h2>Requests accepted and refused</h2><canvas id="requests"></canvas></section>
<section><h2>Quarantine</h2><table id="quarantine-reasons"></table>
<h3>Newest</h3><table id="quarantine-newest"></table></section>
<section><h2>Latest records</h2><select id="table"></select><table id="latest"></table></section>
<script>
"use strict";
// Every text from the store reaches the page as text (textContent), never as markup.
function cell(row, text, header) {
  const c = document.createElement(header ? "th" : "td");
  c.textContent = text;
  row.appendChild(c);
}
function fill(table, head, rows) {
  table.replaceChildren();
  const h = table.insertRow();
  head.forEach(t => cell(h, t, true));
  rows.forEach(r => { const row = table.insertRow(); r.forEach(t => cell(row, String(t), false)); });
}
const charts = {};
function draw(id, type, datasets, stacked) {
  const data = { datasets: datasets };
  if (charts[id]) { charts[id].data = data; charts[id].update("none"); return; }
  charts[id] = new Chart(document.getElementById(id), {
    type: type, data: data,
    options: { animation: false, parsing: false,
      scales: { x: { type: "linear", stacked: stacked,
                     ticks: { callback: v => new Date(v * 1000).toISOString().substr(11, 5) } },
                y: { stacked: stacked, beginAtZero: true } } } });
}
const palette = ["#4e79a7", "#f28e2b", "#e15759", "#76b7b2", "#59a14f", "#edc948", "#b07aa1"];
function series(name, points, i) {
  return { label: name, data: points.map(p => ({ x: p[0], y: p[1] })),
           backgroundColor: palette[i % palette.length], borderColor: palette[i % palette.length] };
}
async function get(path) { const r = await fetch(path); return r.json(); }
async function refresh() {
  const range = document.getElementById("range").value;
  const records = await get("/api/records?range=" + range);
  draw("records", "bar", records.tables.map((t, i) => series(t.table, t.points, i)), true);
  const requests = await get("/api/requests?range=" + range);
  const sets = [series("accepted", requests.accepted, 4)];
  requests.refused.forEach((r, i) => sets.push(series("refused: " + r.reason, r.points, i + 1)));
  draw("requests", "line", sets, false);
  const q = await get("/api/quarantine");
  fill(document.getElementById("quarantine-reasons"), ["reason", "parts"],
       q.by_reason.map(r => [r.reason, r.count]));
  fill(document.getElementById("quarantine-newest"), ["received", "request", "record", "table", "reason", "bytes"],
       q.newest.map(e => [new Date(e.received_at * 1000).toISOString(), e.request_id, e.index, e.table_id, e.reason, e.bytes]));
  document.getElementById("machines").textContent = (await get("/api/machines")).machines;
  const select = document.getElementById("table");
  const tables = (await get("/api/tables")).tables;
  if (select.options.length !== tables.length) {
    const chosen = select.value;
    select.replaceChildren();
    tables.forEach(t => { const o = document.createElement("option"); o.value = t; o.textContent = t; select.appendChild(o); });
    if (tables.includes(chosen)) select.value = chosen;
  }
  if (select.value) {
    const latest = await get("/api/latest?limit=20&table=" + encodeURIComponent(select.value));
    const fields = [];
    latest.rows.forEach(r => Object.keys(r.values).forEach(k => { if (!fields.includes(k)) fields.push(k); }));
    fill(document.getElementById("latest"), ["received", "request"].concat(fields),
         latest.rows.map(r => [new Date(r.received_at * 1000).toISOString(), r.request_id]
                               .concat(fields.map(f => f in r.values ? r.values[f] : "-"))));
  }
}
document.getElementById("range").addEventListener("change", refresh);
document.getElementById("table").addEventListener("change", refresh);
refresh();
setInterval(refresh, 5000);
</script>
</body>
</html>
)PAGE";

json Points(const Store::Series& series) {
  json out = json::array();
  for (const auto& p : series) out.push_back({p.start, p.count});
  return out;
}

void Json(HttpResponse* res, const json& body) {
  res->content_type = "application/json";
  res->body = body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The range asked: per minute over the last hour, or per hour over the last seven days.
void Range(const HttpRequest& req, int64_t now, int64_t* bucket, int64_t* since) {
  bool days = req.Param("range") == "days";
  *bucket = days ? 3600 : 60;
  *since = (now - (days ? 7 * 86400 : 3600)) / *bucket * *bucket;
}

}  // namespace

void AddOperatorView(HttpServer* server, Store* store, RefusedHistory refused,
                     std::function<int64_t()> now, const std::string& chart_js) {
  auto library = std::make_shared<std::string>();
  {
    std::ifstream in(chart_js, std::ios::binary);
    library->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  server->Route("GET", "/", [](const HttpRequest&, HttpResponse* res) {
    res->content_type = "text/html; charset=utf-8";
    res->body = kPage;
  });
  server->Route("GET", "/chart.js", [library](const HttpRequest&, HttpResponse* res) {
    if (library->empty()) {
      res->status = 404;
      res->body = "no charting library (libjs-chart.js)\n";
      return;
    }
    res->content_type = "application/javascript";
    res->body = *library;
  });
  server->Route("GET", "/api/records", [=](const HttpRequest& req, HttpResponse* res) {
    int64_t bucket = 0, since = 0;
    Range(req, now(), &bucket, &since);
    json tables = json::array();
    for (const auto& [table, series] : store->RecordsOverTime(bucket, since)) {
      tables.push_back({{"table", table}, {"points", Points(series)}});
    }
    Json(res, {{"bucket", bucket}, {"since", since}, {"tables", tables}});
  });
  server->Route("GET", "/api/requests", [=](const HttpRequest& req, HttpResponse* res) {
    int64_t bucket = 0, since = 0;
    Range(req, now(), &bucket, &since);
    json refusals = json::array();
    for (const auto& [reason, series] : refused(bucket, since)) {
      refusals.push_back({{"reason", reason}, {"points", Points(series)}});
    }
    Json(res, {{"bucket", bucket},
               {"since", since},
               {"accepted", Points(store->RequestsOverTime(bucket, since))},
               {"refused", refusals}});
  });
  server->Route("GET", "/api/quarantine", [=](const HttpRequest&, HttpResponse* res) {
    json reasons = json::array(), newest = json::array();
    for (const auto& [reason, n] : store->QuarantineByReason()) {
      reasons.push_back({{"reason", reason}, {"count", n}});
    }
    for (const auto& e : store->NewestQuarantine(20)) {
      newest.push_back({{"request_id", e.request_id},
                        {"received_at", e.received_at},
                        {"index", e.index},
                        {"table_id", e.table_id},
                        {"reason", e.reason},
                        {"bytes", e.raw.size()}});
    }
    Json(res, {{"by_reason", reasons}, {"newest", newest}});
  });
  server->Route("GET", "/api/tables", [=](const HttpRequest&, HttpResponse* res) {
    json tables = json::array();
    for (const auto& [table, n] : store->CountsByTable()) tables.push_back(table);
    Json(res, {{"tables", tables}});
  });
  server->Route("GET", "/api/latest", [=](const HttpRequest& req, HttpResponse* res) {
    long limit = std::strtol(req.Param("limit").c_str(), nullptr, 10);
    if (limit <= 0 || limit > 200) limit = 20;
    json rows = json::array();
    for (const auto& r : store->LatestRecords(req.Param("table"), static_cast<size_t>(limit))) {
      json values = json::object();
      for (const auto& v : r.values) {
        values[v.field] = v.number ? json(std::stoll(v.text)) : json(v.text);
      }
      rows.push_back(
          {{"received_at", r.received_at}, {"request_id", r.request_id}, {"values", values}});
    }
    Json(res, {{"table", req.Param("table")}, {"rows", rows}});
  });
  server->Route("GET", "/api/machines", [=](const HttpRequest&, HttpResponse* res) {
    Json(res, {{"machines", store->MachineCount()}});
  });
}

}  // namespace qtelrec::collector
