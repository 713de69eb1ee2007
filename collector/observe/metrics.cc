/*
 * Each metric is one Family, kept by the registry, and callers update it through the Counter or
 * Histogram handle they got when adding it. A counter's label values are turned into one index in
 * a flat array of atomics sized when the metric is added, so counting is a lookup and an atomic
 * add. A histogram updates several fields together under its family's mutex. Text walks the
 * families in the order they were added, calls the read functions, and turns each counter index
 * back into label values.
 */
#include "collector/observe/metrics.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

namespace qtelrec::collector {

namespace {

constexpr char kOther[] = "other";

// The length of the valid UTF-8 sequence at `s[i]`, or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; a continuation byte (10xxxxxx) matches none and
  // gives 0. C0 and C1 are refused below because they could only start overlong forms of ASCII.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size() || (n == 2 && c < 0xC2)) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// 17 significant digits are enough to read back the same double, at the price of output such as
// 0.10000000000000001 for 0.1.
std::string Number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size();) {
    char c = value[i];
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      size_t n = Utf8Length(value, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
        // Only one byte is skipped, so what follows is examined afresh: E2 followed by "A" at the
        // end gives U+FFFD, then "A".
        ++i;
        continue;
      }
      out.append(value.substr(i, n));
      i += n;
      continue;
    }
    ++i;
  }
  return out;
}

class Family {
 public:
  enum class Kind { kCounter, kGauge, kHistogram };
  Family(Kind kind, std::string name, std::string help) : kind(kind), name(std::move(name)), help(std::move(help)) {}

  // A counter's series, one per combination of label values ("other" last in each set), the
  // first label's the most significant.
  void MakeSeries() {
    // Starting from 1 gives a counter without labels its single series. Sets of 2 and 3 values
    // give 3 * 4 = 12.
    size_t n = 1;
    for (const auto& l : labels) n *= l.values.size() + 1;
    series = std::make_unique<std::atomic<uint64_t>[]>(n);
    series_count = n;
  }
  // The series of these values: each value's place in its set, or the set's size for "other".
  size_t Index(std::initializer_list<std::string_view> values) const {
    size_t index = 0;
    auto v = values.begin();
    for (const auto& label : labels) {
      // A label with no value given is looked up as an empty string; values beyond the last label
      // are ignored.
      std::string_view value = v != values.end() ? *v++ : std::string_view();
      const auto& set = label.values;
      size_t at = static_cast<size_t>(std::find(set.begin(), set.end(), value) - set.begin());
      // Mixed-radix digits: with sets {a, b} and {x, y, z}, (b, y) is 1 * 4 + 1 = 5, and (unknown,
      // y) is 2 * 4 + 1 = 9. Text reverses this, so both must use the same bases.
      index = index * (set.size() + 1) + at;
    }
    return index;
  }
  std::string Value(size_t label, size_t index) const {
    const auto& set = labels[label].values;
    return EscapeLabelValue(index < set.size() ? set[index] : kOther);
  }

  const Kind kind;
  const std::string name;
  const std::string help;
  std::vector<Label> labels;
  // Also set for counters kept elsewhere; when set, Text prints its result and looks at no series.
  std::function<double()> read;  // gauges
  std::vector<double> buckets;   // histograms

  std::unique_ptr<std::atomic<uint64_t>[]> series;  // counters: the sets' product of them
  size_t series_count = 0;
  mutable std::mutex mutex;                         // histograms
  std::vector<uint64_t> bucket_counts;
  uint64_t observations = 0;
  double sum = 0;
};

void Counter::Add(std::initializer_list<std::string_view> values, uint64_t n) {
  // Relaxed order suffices: the addition is atomic, and no other data is published through the
  // count.
  family_->series[family_->Index(values)].fetch_add(n, std::memory_order_relaxed);
}

void Histogram::Observe(double value) {
  std::lock_guard<std::mutex> lock(family_->mutex);
  for (size_t i = 0; i < family_->buckets.size(); ++i) {
    // Buckets are cumulative, so there is no break: with bounds 0.1, 1 and 5, a value of 0.5
    // counts in both 1 and 5. A value above the last bound shows only in the observations.
    if (value <= family_->buckets[i]) ++family_->bucket_counts[i];
  }
  ++family_->observations;
  family_->sum += value;
}

MetricsRegistry::MetricsRegistry() = default;
// Defined here, where Family is complete, because destroying the unique_ptrs needs the full type.
MetricsRegistry::~MetricsRegistry() = default;

Counter* MetricsRegistry::AddCounter(const std::string& name, const std::string& help,
                                     std::vector<Label> labels) {
  families_.push_back(std::make_unique<Family>(Family::Kind::kCounter, name, help));
  families_.back()->labels = std::move(labels);
  families_.back()->MakeSeries();
  // The handle keeps a raw pointer to the family, which stays valid as families_ grows because
  // only the unique_ptrs move.
  counters_.push_back(std::unique_ptr<Counter>(new Counter(families_.back().get())));
  return counters_.back().get();
}

void MetricsRegistry::AddGauge(const std::string& name, const std::string& help,
                               std::function<double()> read) {
  families_.push_back(std::make_unique<Family>(Family::Kind::kGauge, name, help));
  families_.back()->read = std::move(read);
}

void MetricsRegistry::AddCounterFrom(const std::string& name, const std::string& help,
                                     std::function<double()> read) {
  families_.push_back(std::make_unique<Family>(Family::Kind::kCounter, name, help));
  families_.back()->read = std::move(read);
}

Histogram* MetricsRegistry::AddHistogram(const std::string& name, const std::string& help,
                                         std::vector<double> buckets) {
  families_.push_back(std::make_unique<Family>(Family::Kind::kHistogram, name, help));
  // Sized before the move below empties `buckets`.
  families_.back()->bucket_counts.assign(buckets.size(), 0);
  families_.back()->buckets = std::move(buckets);
  histograms_.push_back(std::unique_ptr<Histogram>(new Histogram(families_.back().get())));
  return histograms_.back().get();
}

std::string MetricsRegistry::Text() const {
  std::ostringstream out;
  for (const auto& f : families_) {
    const char* type = f->kind == Family::Kind::kCounter ? "counter"
                       : f->kind == Family::Kind::kGauge ? "gauge"
                                                         : "histogram";
    out << "# HELP " << f->name << " " << f->help << "\n# TYPE " << f->name << " " << type << "\n";
    if (f->read) {
      out << f->name << " " << Number(f->read()) << "\n";
      continue;
    }
    // Keeps a histogram's buckets, sum and count from one moment, so that the +Inf bucket equals
    // the count.
    std::lock_guard<std::mutex> lock(f->mutex);
    if (f->kind == Family::Kind::kHistogram) {
      for (size_t i = 0; i < f->buckets.size(); ++i) {
        out << f->name << "_bucket{le=\"" << Number(f->buckets[i]) << "\"} " << f->bucket_counts[i]
            << "\n";
      }
      out << f->name << "_bucket{le=\"+Inf\"} " << f->observations << "\n"
          << f->name << "_sum " << Number(f->sum) << "\n"
          << f->name << "_count " << f->observations << "\n";
      continue;
    }
    // A labelled counter shows the series that have counted something.
    for (size_t index = 0; index < f->series_count; ++index) {
      uint64_t n = f->series[index].load(std::memory_order_relaxed);
      if (n == 0 && !f->labels.empty()) continue;
      out << f->name;
      if (!f->labels.empty()) {
        // The value of each label, from the most significant.
        std::vector<size_t> key(f->labels.size());
        size_t rest = index;
        // Takes the digits from the least significant label back: index 9 with bases 3 and 4 gives
        // 9 % 4 = 1, then 2 % 3 = 2, which is "other" in a set of two.
        for (size_t i = f->labels.size(); i-- > 0;) {
          size_t base = f->labels[i].values.size() + 1;
          key[i] = rest % base;
          rest /= base;
        }
        out << "{";
        for (size_t i = 0; i < key.size(); ++i) {
          out << (i > 0 ? "," : "") << f->labels[i].name << "=\"" << f->Value(i, key[i]) << "\"";
        }
        out << "}";
      }
      out << " " << n << "\n";
    }
  }
  return out.str();
}

}  // namespace qtelrec::collector
