// Process-wide metrics in the Prometheus text exposition format (version 0.0.4): counters,
// gauges and histograms in labelled families, and the writer of /metrics.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::metrics {

// Updates are one relaxed atomic operation: no lock on the paths that count.
class Counter {
 public:
  void Inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A total of seconds, kept in nanoseconds.
class SecondsCounter {
 public:
  void Add(std::chrono::nanoseconds d) {
    nanos_.fetch_add(static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count()),
                     std::memory_order_relaxed);
  }
  double Seconds() const {
    return static_cast<double>(nanos_.load(std::memory_order_relaxed)) / 1e9;
  }

 private:
  std::atomic<std::uint64_t> nanos_{0};
};

class Gauge {
 public:
  void Set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Durations in fixed buckets (seconds), from a millisecond to ten seconds.
class Histogram {
 public:
  static constexpr std::array<double, 13> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                     0.25,  0.5,    1,     2.5,  5,     10};
  void Observe(std::chrono::nanoseconds d);
  // Per bucket (not cumulative), the last one above every bound.
  std::array<std::uint64_t, kBounds.size() + 1> Buckets() const;
  double SumSeconds() const {
    return static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<std::uint64_t> sumNanos_{0};
};

enum class Kind { Counter, Gauge, Histogram };

class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, std::vector<std::string> labelNames)
      : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {}
  virtual ~FamilyBase() = default;
  const std::string& Name() const { return name_; }
  virtual void Write(std::string& out) const = 0;

 protected:
  std::string name_;
  std::string help_;
  std::vector<std::string> labelNames_;
};

// One metric name and its series, one per combination of label values. A series is made on
// first use and lives as long as the family, so a caller may keep the reference it gets.
template <class T>
class Family final : public FamilyBase {
 public:
  using FamilyBase::FamilyBase;
  // Takes a lock: callers on hot paths keep the reference (see the request metrics).
  T& With(std::initializer_list<std::string_view> values);
  T& With(const std::vector<std::string>& values);
  void Write(std::string& out) const override;

 private:
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<T>> series_;
};

// The families of the process, written in the order they were added, followed by the process
// figures (memory, CPU, descriptors, threads, start time).
class Registry {
 public:
  Family<Counter>& AddCounter(std::string name, std::string help,
                              std::vector<std::string> labels = {});
  Family<SecondsCounter>& AddSecondsCounter(std::string name, std::string help,
                                            std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help,
                                  std::vector<std::string> labels = {});

  std::string WriteText() const;

 private:
  template <class T>
  Family<T>& add(std::string name, std::string help, std::vector<std::string> labels);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<FamilyBase>> families_;
};

Registry& Default();

// The families the layers count into, on the default registry.
struct Standard {
  Family<Counter>& httpRequests;           // route, method, status
  Family<Histogram>& httpDuration;         // route, method, status
  Family<Counter>& tokensIssued;           // grant_type
  Family<Counter>& signIns;                // step, result
  Family<Counter>& signInDelays;           // step
  Family<Gauge>& dbPoolConnections;        // open connections
  Family<Gauge>& dbPoolInUse;              // lent out
  Family<Counter>& dbPoolWaits;            // leases that had to wait
  Family<SecondsCounter>& dbPoolWaitTime;  // seconds spent waiting
  Family<Counter>& httpSessionSweeps;      // result
  Family<Counter>& expiredRowSweeps;       // result
  Family<Counter>& expiredRowsDeleted;     // table
};
const Standard& Std();

// The content type of the text exposition format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// "2xx" for 200..299 and so on.
std::string_view StatusClass(int status);

}  // namespace quillora::metrics
