/*
 * Counts events in labelled series and renders them as exposition text. A series holds atomics
 * that are updated without a lock; a family finds or makes its series under its own mutex, and the
 * registry owns the families under another. WriteText walks the registry, each family appends its
 * header and then its samples through the AppendSample overload for its type, and the process
 * figures come last. That walk takes the registry lock before a family's lock, and no code here
 * takes them the other way round.
 */
#include "common/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

namespace quillora::metrics {
namespace {

// Infinities and NaN are spelled out because to_chars would write "inf" and "nan", not the forms
// the text format uses. Other values get the shortest text that reads back as the same double, so
// 0.0025 stays "0.0025".
void AppendNumber(std::string& out, double v) {
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ec == std::errc() ? end : buf);
}

void AppendNumber(std::string& out, std::uint64_t v) {
  out += std::to_string(v);
}

void AppendNumber(std::string& out, std::int64_t v) {
  out += std::to_string(v);
}

// Label values escape backslash, double quote and line feed; help texts backslash and line feed.
void AppendEscaped(std::string& out, std::string_view text, bool quotes) {
  // One pass over the source, so a backslash added here is not escaped a second time.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void AppendHeader(std::string& out, std::string_view name, std::string_view help, Kind kind) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += kind == Kind::Counter ? " counter\n" : kind == Kind::Gauge ? " gauge\n" : " histogram\n";
}

// {a="x",b="y"} with an optional extra label (the histogram's le); nothing when empty.
void AppendLabels(std::string& out, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, std::string_view extraName = {},
                  std::string_view extraValue = {}) {
  if (names.empty() && extraName.empty()) {
    return;
  }
  out += '{';
  bool first = true;
  // Names and values are paired by position, so With needs its values in the order in which the
  // label names were declared.
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (!first) {
      out += ',';
    }
    first = false;
    out += names[i];
    out += "=\"";
    AppendEscaped(out, values[i], true);
    out += '"';
  }
  if (!extraName.empty()) {
    if (!first) {
      out += ',';
    }
    out += extraName;
    out += "=\"";
    // Written unescaped: the extra value passed here is a bucket bound or "+Inf", and neither
    // holds a character that needs escaping.
    out += extraValue;
    out += '"';
  }
  out += '}';
}

// Picks the TYPE word from the series type. SecondsCounter takes the last branch and is announced
// as a counter; a new type that is not a counter needs its own branch.
template <class T>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<T, Gauge>) {
    return Kind::Gauge;
  } else if constexpr (std::is_same_v<T, Histogram>) {
    return Kind::Histogram;
  } else {
    return Kind::Counter;
  }
}

void AppendSample(std::string& out, std::string_view name, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, const Counter& c) {
  out += name;
  AppendLabels(out, names, values);
  out += ' ';
  AppendNumber(out, c.Value());
  out += '\n';
}

void AppendSample(std::string& out, std::string_view name, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, const SecondsCounter& c) {
  out += name;
  AppendLabels(out, names, values);
  out += ' ';
  AppendNumber(out, c.Seconds());
  out += '\n';
}

void AppendSample(std::string& out, std::string_view name, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, const Gauge& g) {
  out += name;
  AppendLabels(out, names, values);
  out += ' ';
  AppendNumber(out, g.Value());
  out += '\n';
}

void AppendSample(std::string& out, std::string_view name, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, const Histogram& h) {
  const auto buckets = h.Buckets();
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    // The series stores separate bucket counts, whereas each le line must include all smaller
    // buckets, so a running total is kept: counts 2, 0, 1 are written as 2, 2, 3.
    cumulative += buckets[i];
    std::string le;
    if (i < Histogram::kBounds.size()) {
      AppendNumber(le, Histogram::kBounds[i]);
    } else {
      le = "+Inf";
    }
    out += name;
    out += "_bucket";
    AppendLabels(out, names, values, "le", le);
    out += ' ';
    AppendNumber(out, cumulative);
    out += '\n';
  }
  out += name;
  out += "_sum";
  AppendLabels(out, names, values);
  out += ' ';
  AppendNumber(out, h.SumSeconds());
  out += '\n';
  out += name;
  out += "_count";
  AppendLabels(out, names, values);
  out += ' ';
  // The running total serves as the count, so it equals the +Inf bucket even while other threads
  // observe. The sum is loaded separately and may differ by observations in flight.
  AppendNumber(out, cumulative);
  out += '\n';
}

// Figures of this process from /proc (Linux); what cannot be read is left out.
void AppendProcess(std::string& out) {
  const long ticks = sysconf(_SC_CLK_TCK);
  const long pageSize = sysconf(_SC_PAGESIZE);
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; the fields follow the last ')'.
  const auto close = stat.rfind(')');
  // The tick rate is a divisor below, and sysconf gives -1 on failure.
  if (close != std::string::npos && ticks > 0) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string v; fields >> v;) {
      f.push_back(v);
    }
    // f[0] is field 3 (state): field n is f[n - 3].
    if (f.size() > 21) {
      // Fields 14 and 15, user and system time, are in clock ticks: 150 and 50 at 100 ticks a
      // second give 2 seconds.
      const double cpu =
          static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / static_cast<double>(ticks);
      AppendHeader(out, "process_cpu_seconds_total",
                   "Total user and system CPU time spent in seconds.", Kind::Counter);
      out += "process_cpu_seconds_total ";
      AppendNumber(out, cpu);
      out += '\n';
      AppendHeader(out, "process_threads", "Number of OS threads in the process.", Kind::Gauge);
      // Field 20, the thread count, needs no conversion and is copied as text, as is field 23, the
      // virtual size in bytes.
      out += "process_threads " + f[17] + "\n";
      AppendHeader(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
                   Kind::Gauge);
      out += "process_virtual_memory_bytes " + f[20] + "\n";
      AppendHeader(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
                   Kind::Gauge);
      out += "process_resident_memory_bytes ";
      // Field 24 counts pages: 1000 pages of 4096 bytes are written as 4096000.
      AppendNumber(out, static_cast<std::int64_t>(std::stoll(f[21]) * pageSize));
      out += '\n';
      std::ifstream procStat("/proc/stat");
      for (std::string line; std::getline(procStat, line);) {
        if (line.rfind("btime ", 0) == 0) {
          // Field 22 is the start in ticks after boot, so the boot time in epoch seconds is added:
          // btime 1000 and 250 ticks at 100 a second give 1002.5.
          const double start = static_cast<double>(std::stoull(line.substr(6))) +
                               static_cast<double>(std::stoull(f[19])) / static_cast<double>(ticks);
          AppendHeader(out, "process_start_time_seconds",
                       "Start time of the process since unix epoch in seconds.", Kind::Gauge);
          out += "process_start_time_seconds ";
          AppendNumber(out, start);
          out += '\n';
          break;
        }
      }
    }
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    std::int64_t open = 0;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') {
        ++open;
      }
    }
    closedir(dir);
    AppendHeader(out, "process_open_fds", "Number of open file descriptors.", Kind::Gauge);
    out += "process_open_fds ";
    AppendNumber(out, open - 1);  // the directory being read
    out += '\n';
  }
  // An unlimited setting has no number to report, so the metric is left out.
  if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    AppendHeader(out, "process_max_fds", "Maximum number of open file descriptors.", Kind::Gauge);
    out += "process_max_fds ";
    AppendNumber(out, static_cast<std::uint64_t>(limit.rlim_cur));
    out += '\n';
  }
}

}  // namespace

// A duration equal to a bound belongs to that bound's bucket, as le means less than or equal. 3 ms
// passes 0.001 and 0.0025 and stops at index 2; 12 s passes all 13 bounds and lands in index 13,
// the overflow bucket.
void Histogram::Observe(std::chrono::nanoseconds d) {
  const double seconds = static_cast<double>(d.count()) / 1e9;
  std::size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) {
    ++i;
  }
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // A negative duration is counted in the first bucket but adds nothing to the sum; a plain cast
  // to unsigned would wrap it to a huge number.
  sumNanos_.fetch_add(static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count()),
                      std::memory_order_relaxed);
}

std::array<std::uint64_t, Histogram::kBounds.size() + 1> Histogram::Buckets() const {
  std::array<std::uint64_t, kBounds.size() + 1> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = buckets_[i].load(std::memory_order_relaxed);
  }
  return out;
}

template <class T>
T& Family<T>::With(std::initializer_list<std::string_view> values) {
  std::vector<std::string> key;
  key.reserve(values.size());
  for (std::string_view v : values) {
    key.emplace_back(v);
  }
  return With(key);
}

template <class T>
T& Family<T>::With(const std::vector<std::string>& values) {
  std::lock_guard lock(mutex_);
  // Lookup and creation share the lock, so two threads asking for the same new combination get one
  // series. The unique_ptr fixes the object's address and no series is erased, which keeps
  // returned references good after the lock is released.
  auto& slot = series_[values];
  if (!slot) {
    slot = std::make_unique<T>();
  }
  return *slot;
}

template <class T>
void Family<T>::Write(std::string& out) const {
  AppendHeader(out, name_, help_, KindOf<T>());
  // Holds off With for this family, but not updates through references already handed out. The map
  // yields series sorted by label values; without series only the header is written.
  std::lock_guard lock(mutex_);
  for (const auto& [values, series] : series_) {
    AppendSample(out, name_, labelNames_, values, *series);
  }
}

// The template bodies live in this source file, so the series types used elsewhere must be
// instantiated here; a new one also needs an AppendSample overload.
template class Family<Counter>;
template class Family<SecondsCounter>;
template class Family<Gauge>;
template class Family<Histogram>;

template <class T>
Family<T>& Registry::add(std::string name, std::string help, std::vector<std::string> labels) {
  auto family = std::make_unique<Family<T>>(std::move(name), std::move(help), std::move(labels));
  // Taken before the move empties the pointer. The family lives on the heap, so the reference
  // survives growth of the vector.
  Family<T>& ref = *family;
  std::lock_guard lock(mutex_);
  families_.push_back(std::move(family));
  return ref;
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help,
                                      std::vector<std::string> labels) {
  return add<Counter>(std::move(name), std::move(help), std::move(labels));
}

Family<SecondsCounter>& Registry::AddSecondsCounter(std::string name, std::string help,
                                                    std::vector<std::string> labels) {
  return add<SecondsCounter>(std::move(name), std::move(help), std::move(labels));
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help,
                                  std::vector<std::string> labels) {
  return add<Gauge>(std::move(name), std::move(help), std::move(labels));
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help,
                                          std::vector<std::string> labels) {
  return add<Histogram>(std::move(name), std::move(help), std::move(labels));
}

std::string Registry::WriteText() const {
  std::string out;
  out.reserve(16 << 10);
  {
    std::lock_guard lock(mutex_);
    for (const auto& family : families_) {
      family->Write(out);
    }
  }
  AppendProcess(out);
  return out;
}

Registry& Default() {
  static Registry registry;
  return registry;
}

const Standard& Std() {
  // Built once, on the first call, which registers the families. The initialisers fill Standard's
  // members by position, so they must follow the struct's order: swapping two of the same type
  // would still compile and count into the wrong metric. Their order is also the order of output.
  static const Standard standard{
      Default().AddCounter("quillora_http_requests_total",
                           "HTTP requests answered, by route pattern, method and status class.",
                           {"route", "method", "status"}),
      Default().AddHistogram("quillora_http_request_duration_seconds",
                             "Time from the start of the middleware chain to the answer, by route "
                             "pattern, method and status class.",
                             {"route", "method", "status"}),
      Default().AddCounter("quillora_tokens_issued_total",
                           "Token responses issued by the token endpoint, by grant type.",
                           {"grant_type"}),
      Default().AddCounter("quillora_sign_ins_total",
                           "Sign-in steps by step (password, otp) and result (success, failure).",
                           {"step", "result"}),
      Default().AddCounter("quillora_sign_in_delays_total",
                           "Sign-in attempts answered with a wait by the guessing limit, by step.",
                           {"step"}),
      Default().AddGauge("quillora_db_pool_connections", "Open database connections."),
      Default().AddGauge("quillora_db_pool_connections_in_use",
                         "Database connections lent to an operation."),
      Default().AddCounter("quillora_db_pool_waits_total",
                           "Connection leases that waited for a free connection."),
      Default().AddSecondsCounter("quillora_db_pool_wait_seconds_total",
                                  "Time spent waiting for a free database connection."),
      Default().AddCounter("quillora_http_session_sweeps_total",
                           "Sweeps of expired HTTP sessions, by result.", {"result"}),
      Default().AddCounter("quillora_expired_row_sweeps_total",
                           "Sweeps of expired codes, tokens, sessions and pre-registrations, by "
                           "result.",
                           {"result"}),
      Default().AddCounter("quillora_expired_rows_deleted_total",
                           "Expired rows deleted by the sweep, by table.", {"table"}),
  };
  return standard;
}

std::string_view StatusClass(int status) {
  static constexpr std::string_view kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  // 404 gives index 3 and so "4xx"; 99 gives -1 and 600 gives 5, both out of range, and yield
  // "other".
  const int index = status / 100 - 1;
  return index >= 0 && index < 5 ? kClasses[index] : std::string_view("other");
}

}  // namespace quillora::metrics
