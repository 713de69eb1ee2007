// The collector's metrics, shown in the Prometheus text format: counters, gauges and
// histograms whose labels each take their values from a closed set fixed when the metric is
// made, so that no request can add a series (a value outside the set counts as "other").
// Memory is bounded by the sets, whatever the requests. Label values are written escaped by
// the format's rules (backslash, double quote, line feed) and as UTF-8. Every operation is
// thread-safe; the families live as long as the registry.
#ifndef QTELREC_COLLECTOR_OBSERVE_METRICS_H_
#define QTELREC_COLLECTOR_OBSERVE_METRICS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qtelrec::collector {

// One label: its name and the values it may take; "other" is added for the rest.
struct Label {
  std::string name;
  std::vector<std::string> values;
};

class Family;

class Counter {
 public:
  // Adds to the series of these label values (one per label, in the labels' order). Takes no
  // lock and allocates nothing.
  void Add(std::initializer_list<std::string_view> values, uint64_t n = 1);
  void Add(uint64_t n = 1) { Add({}, n); }

 private:
  friend class MetricsRegistry;
  explicit Counter(Family* family) : family_(family) {}
  Family* family_;
};

class Histogram {
 public:
  void Observe(double value);

 private:
  friend class MetricsRegistry;
  explicit Histogram(Family* family) : family_(family) {}
  Family* family_;
};

class MetricsRegistry {
 public:
  MetricsRegistry();
  ~MetricsRegistry();
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // REQUIRES: names are valid metric and label names, each made once.
  Counter* AddCounter(const std::string& name, const std::string& help,
                      std::vector<Label> labels = {});
  // A gauge read when /metrics is asked.
  void AddGauge(const std::string& name, const std::string& help, std::function<double()> read);
  // A counter kept elsewhere, read when /metrics is asked.
  void AddCounterFrom(const std::string& name, const std::string& help,
                      std::function<double()> read);
  // Buckets are upper bounds, rising.
  Histogram* AddHistogram(const std::string& name, const std::string& help,
                          std::vector<double> buckets);

  // Every family in the text format (version 0.0.4).
  std::string Text() const;

 private:
  std::vector<std::unique_ptr<Family>> families_;
  std::vector<std::unique_ptr<Counter>> counters_;
  std::vector<std::unique_ptr<Histogram>> histograms_;
};

// A label value as the text format writes it between quotes.
std::string EscapeLabelValue(std::string_view value);

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_OBSERVE_METRICS_H_
