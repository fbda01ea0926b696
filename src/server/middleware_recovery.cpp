// The recovery step and its failure report.
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <sstream>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#include "server/middleware.hpp"
#include "server/throw_trace.hpp"

namespace quillora::server {

http::Middleware RecoveryMiddleware(bool reportToAccessLog) {
  return [reportToAccessLog](http::Request& req, http::Response& res, const http::Handler& next) {
    // Headers set by the steps before this one survive a failure; the handler's do not.
    http::Headers before = res.Header();
    std::string what;
    try {
      next(req, res);
      return;
    } catch (const std::exception& e) {
      what = boost::core::demangle(typeid(e).name()) + ": " + e.what();
    } catch (...) {
      what = "unknown exception";
    }
    std::ostringstream report;
    report << "panic: " << what << " [request-id=" << req.requestId << " " << req.method << " "
           << MaskedRequestTarget(req.target) << "]\nthrown at:\n";
    int index = 0;
    for (void* address : LastThrowFrames()) {
      report << (index < 10 ? " " : "") << index << "# " << boost::stacktrace::frame(address)
             << "\n";
      ++index;
    }
    WriteWhole(reportToAccessLog ? stdout : stderr, report.str());
    res.Reset(std::move(before));
    res.SetStatus(500);
  };
}

}  // namespace quillora::server
