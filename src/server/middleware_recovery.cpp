// The recovery step and its failure report.
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <sstream>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#include "log/log.hpp"
#include "server/middleware.hpp"
#include "server/throw_trace.hpp"

namespace quillora::server {

// Copies the headers before calling next, because the handler may change them before it throws.
// The report is built from that failure's frames and then written in one piece, and only
// afterwards is the response reset to the saved headers with status 500.
http::Middleware RecoveryMiddleware(bool reportToAccessLog) {
  return [reportToAccessLog](http::Request& req, http::Response& res, const http::Handler& next) {
    // Headers set by the steps before this one survive a failure; the handler's do not.
    http::Headers before = res.Header();
    std::string what;
    try {
      next(req, res);
      return;
    } catch (const std::exception& e) {
      // typeid on the reference yields the dynamic type, so the text reads like
      // "std::runtime_error: message" even though the handler catches the base class.
      what = boost::core::demangle(typeid(e).name()) + ": " + e.what();
    } catch (...) {
      what = "unknown exception";
    }
    std::ostringstream frames;
    int index = 0;
    for (void* address : LastThrowFrames()) {
      // Single-digit numbers get a leading space, so " 9# " and "10# " line up.
      frames << (index < 10 ? " " : "") << index << "# " << boost::stacktrace::frame(address)
             << "\n";
      ++index;
    }
    std::string report;
    if (log::CurrentFormat() == log::Format::Json) {
      report = log::JsonRecord(log::Level::Error, "panic: " + what,
                               {{"request-id", req.requestId},
                                {"method", req.method},
                                {"target", MaskedRequestTarget(req.target)},
                                {"stack", frames.str()}}) +
               "\n";
    } else {
      report = "panic: " + what + " [request-id=" + req.requestId + " " + req.method + " " +
               MaskedRequestTarget(req.target) + "]\nthrown at:\n" + frames.str();
    }
    WriteWhole(reportToAccessLog ? stdout : stderr, report);
    // Reset comes before SetStatus, so the 500 is not lost with the discarded response.
    res.Reset(std::move(before));
    res.SetStatus(500);
  };
}

}  // namespace quillora::server
