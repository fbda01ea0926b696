/*
 * Assembles the HTTP server and runs it until it is told to stop. NewServer picks the file trees
 * and builds a Server; Start calls Listen, which fills the shared router with middleware, static
 * files and routes, binds the main address and, when configured, starts a metrics listener on its
 * own thread. Start then blocks in the main listener's Run while a detached thread waits for stop
 * signals and asks that listener to shut down. BlockStopSignals has to run before other threads
 * exist, because the signal thread relies on the signals being blocked everywhere.
 */
#include "server/server.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/metrics.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "data/database.hpp"
#include "http/static_files.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"
#include "server/embedded_web.hpp"
#include "server/placement.hpp"

namespace quillora::server {
namespace {

// Given to DeadlineMiddleware as the time limit for a request.
constexpr auto kRequestDeadline = std::chrono::seconds(60);
// In seconds (five minutes); max-age and Expires both derive from it, so the two headers agree.
constexpr int kStaticMaxAge = 300;

// Probes answer from the process itself: they skip the steps that need the database, so that
// readiness can say the database is gone and metrics can still be read meanwhile.
bool IsProbePath(std::string_view path) {
  // Exact matches only: "/metrics/x" is not a probe path.
  return path == "/health/ready" || path == "/metrics";
}

// Wraps a step so that a probe goes straight to `next`: the rest of the chain still runs, only the
// wrapped step is left out.
http::Middleware UnlessProbe(http::Middleware step) {
  return
      [step = std::move(step)](http::Request& req, http::Response& res, const http::Handler& next) {
        if (IsProbePath(req.routePath)) {
          next(req, res);
        } else {
          step(req, res, next);
        }
      };
}

// Used both for blocking and for sigwait, so the set waited on cannot drift from the set blocked.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

// Left unblocked, either signal would by default end the process before sigwait could take it.
void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The metrics thread runs on a raw pointer into metricsListener_, so it is stopped and joined
// before the members go. Destroying a std::thread that is still joinable would terminate the
// process.
Server::~Server() {
  if (metricsListener_) {
    metricsListener_->Stop();
  }
  if (metricsThread_.joinable()) {
    metricsThread_.join();
  }
}

// sessionStore_ is built from the member options_, as the parameter has been moved from by then.
// Members initialize in declaration order, so options_ must stay declared before sessionStore_.
Server::Server(std::shared_ptr<http::Router> router, std::shared_ptr<WebOriginsProvider> webOrigins,
               std::shared_ptr<const FileTree> staticFS, std::shared_ptr<const FileTree> templateFS,
               ServerOptions options)
    : router_(std::move(router)),
      webOrigins_(std::move(webOrigins)),
      staticFS_(std::move(staticFS)),
      templateFS_(std::move(templateFS)),
      options_(std::move(options)),
      sessionStore_(options_.sessionStore
                        ? std::make_shared<HttpSessionStore>(options_.sessionStore)
                        : nullptr) {
  // random() dereferences this pointer without a check; the default keeps it from being null.
  if (!options_.random) {
    options_.random = std::make_shared<security::SystemRandom>();
  }
}

// The two trees are chosen independently: with only TemplateDir set, templates come from disk and
// static files from the built-in tree.
std::unique_ptr<Server> NewServer(std::shared_ptr<http::Router> router,
                                  std::shared_ptr<WebOriginsProvider> webOrigins,
                                  ServerOptions options) {
  std::shared_ptr<const FileTree> staticFS;
  if (const std::string dir = config::GetString("StaticDir"); !dir.empty()) {
    log::Info("using static files directory " + dir);
    staticFS = MakeDirectoryTree(dir);
  } else {
    log::Info("using embedded static files directory");
    staticFS = MakeEmbeddedTree("static");
  }
  std::shared_ptr<const FileTree> templateFS;
  if (const std::string dir = config::GetString("TemplateDir"); !dir.empty()) {
    log::Info("using template files directory " + dir);
    templateFS = MakeDirectoryTree(dir);
  } else {
    log::Info("using embedded template files directory");
    templateFS = MakeEmbeddedTree("templates");
  }
  return std::make_unique<Server>(std::move(router), std::move(webOrigins), std::move(staticFS),
                                  std::move(templateFS), std::move(options));
}

// The order of the Use calls is the order of the chain, so moving a step changes which answers it
// sees and what has run before it.
void Server::initMiddleware(const StartSettings& settings) {
  log::Info("initializing middleware");
  auto& r = *router_;
  if (config::GetBool("Metrics.Enabled")) {
    log::Info("metrics enabled");
    r.Use(MetricsMiddleware(r));
  }
  // First (after the metrics), so that it sees every answer of the chain, preflights and
  // failures included.
  r.Use(SecurityHeadersMiddleware(config::IsHttpsEnabled()));
  r.Use(CorsMiddleware(webOrigins_));
  r.Use(RequestIdMiddleware(MakeRequestIdPrefix()));
  if (config::GetBool("IsBehindAReverseProxy")) {
    log::Info("adding real ip middleware");
    r.Use(RealIpMiddleware());
  } else {
    log::Info("not adding real ip middleware");
  }
  const bool accessLog = config::GetBool("Logger.Router.HttpRequests.Enabled");
  r.Use(RecoveryMiddleware(accessLog));
  if (accessLog) {
    log::Info("http request logging enabled");
    r.Use(AccessLogMiddleware());
  } else {
    log::Info("http request logging disabled");
  }
  r.Use(TrailingSlashMiddleware());
  r.Use(DeadlineMiddleware(options_.clock, kRequestDeadline));
  r.Use(CsrfExemptMiddleware());
  // The route lookup runs per request, so it also finds routes that Listen adds after this call.
  // It captures the router by reference: a shared_ptr held inside the router's own middleware
  // would keep the router alive forever.
  r.Use(CsrfMiddleware(CsrfOptions{
      settings.sessionAuthenticationKey, config::IsHttpsEnabled(), options_.clock,
      [&r](const http::Request& req) { return r.HasRoute(req.method, req.routePath); }}));
  if (options_.database) {
    r.Use(UnlessProbe(SettingsMiddleware(options_.database)));
  }
  if (sessionStore_ && options_.database) {
    r.Use(UnlessProbe(SessionCookieRepairMiddleware(sessionStore_)));
    r.Use(UnlessProbe(UserSessionMiddleware(sessionStore_, options_.database)));
  }
  log::Info("finished initializing middleware");
}

void Server::serveStaticFiles(const std::string& prefix, std::shared_ptr<const FileTree> tree) {
  // A request for "/static" gets a 301 to "/static/"; that request reaches this same route with
  // req.path still ending in the slash, fails the comparison and gets the 404.
  router_->Get(prefix, [prefix](http::Request& req, http::Response& res) {
    // "/static/" arrives here through the trailing-slash step; redirecting it to itself would
    // loop, and directories are not listed.
    if (req.path == prefix) {
      res.Redirect(prefix + "/", 301);
    } else {
      res.Error(404, "404 page not found");
    }
  });
  auto files = http::FileServer(prefix, std::move(tree));
  auto clock = options_.clock;
  http::Handler handler = [files = std::move(files), clock](http::Request& req,
                                                            http::Response& res) {
    res.Header().Set("Cache-Control", "public, max-age=" + std::to_string(kStaticMaxAge));
    // With the clock at 12:00:00 this yields 12:05:00, the same moment that max-age=300 gives.
    res.Header().Set("Expires",
                     http::FormatHttpDate(clock->Now() + std::chrono::seconds(kStaticMaxAge)));
    // Tells caches to keep separate copies for clients that accept different encodings.
    res.Header().Set("Vary", "Accept-Encoding");
    files(req, res);
  };
  router_->Get(prefix + "/*", handler);
  router_->Handle("HEAD", prefix + "/*", handler);
}

// Call it once per server: each call adds the middleware and routes to the same router again.
// Everything is registered before Bind, so the router is complete when the caller runs the
// listener.
Result<std::unique_ptr<http::Listener>> Server::Listen(const StartSettings& settings) {
  initMiddleware(settings);
  serveStaticFiles("/static", staticFS_);
  initRoutes();

  const std::string certFile = config::GetString("CertFile");
  const std::string keyFile = config::GetString("KeyFile");
  log::Info(certFile.empty() ? std::string("TLS cert file not set") : "cert file: " + certFile);
  log::Info(keyFile.empty() ? std::string("TLS key file not set") : "key file: " + keyFile);
  log::Info(std::string("auditing console log enabled: ") +
            (config::GetBool("Auditing.ConsoleLog.Enabled") ? "true" : "false"));

  const std::string host = std::string(TrimSpace(config::GetString("Host")));
  const std::string port = std::string(TrimSpace(config::GetString("Port")));
  const std::string baseUrl = config::GetBaseUrl();
  log::Info("base url: " + baseUrl);

  http::ListenerOptions listener = options_.listener;
  listener.host = host;
  listener.port = port;
  if (!listener.placement) {
    listener.placement = RoutePlacement;
  }
  // Only thread counts left at 0 are filled in. With 8 cores that gives 32 I/O and 16 compute
  // threads; hardware_concurrency may report 0, which counts as one core and gives 4 and 2.
  if (options_.database && options_.database->dialect().IsServer()) {
    // Handlers wait on a database round trip for every statement; more threads than cores keep
    // the cores busy meanwhile. On SQLite the same work is all computation.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (listener.ioThreads == 0) {
      listener.ioThreads = 4 * cores;
    }
    if (listener.computeThreads == 0) {
      listener.computeThreads = 2 * cores;
    }
  }
  // A scheme mismatch in the issuer or base URL is only logged; start-up goes on. The certificate
  // and key paths reach the listener in this branch alone.
  if (config::IsHttpsEnabled()) {
    if (!settings.issuer.starts_with("https://")) {
      log::Warn("https is enabled but the issuer '" + settings.issuer +
                "' is not using https. Please review your configuration.");
    }
    if (!baseUrl.starts_with("https://")) {
      log::Warn("https is enabled but the base url '" + baseUrl +
                "' is not using https. Please review your configuration.");
    }
    log::Info("listening on host:port " + host + ":" + port + " (https)");
    listener.certFile = certFile;
    listener.keyFile = keyFile;
  } else {
    if (!settings.issuer.starts_with("http://")) {
      log::Warn("https is disabled but the issuer '" + settings.issuer +
                "' is using https. Please review your configuration.");
    }
    if (!baseUrl.starts_with("http://")) {
      log::Warn("https is disabled but the base url '" + baseUrl +
                "' is using https. Please review your configuration.");
    }
    log::Warn("WARNING: the application is running in an insecure mode (without TLS).");
    log::Warn("Do not use this mode in production!");
    log::Info("listening on host:port " + host + ":" + port + " (http)");
  }
  // The handler holds its own reference to the router, so it does not depend on this Server
  // staying alive.
  auto router = router_;
  auto bound = http::Listener::Bind(
      listener, [router](http::Request& req, http::Response& res) { router->Serve(req, res); });
  // Returning here means the metrics listener never starts when the main address cannot be bound.
  if (!bound) {
    return bound;
  }
  // Needs both the switch and an address; with either one missing, no separate listener is
  // started.
  if (const std::string addr = std::string(TrimSpace(config::GetString("Metrics.Addr")));
      config::GetBool("Metrics.Enabled") && !addr.empty()) {
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:9090"
    // splits into "[::1]" and "9090", and the brackets are then stripped to leave "::1".
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) {
      return Fail("unable to listen for metrics on " + addr + ": expected host:port");
    }
    http::ListenerOptions metricsOptions;
    std::string host = addr.substr(0, colon);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    metricsOptions.host = host;
    metricsOptions.port = addr.substr(colon + 1);
    metricsOptions.ioThreads = 1;
    metricsOptions.computeThreads = 1;
    metricsOptions.workerThreads = 1;
    metricsOptions.placement = [](const http::Request&) { return http::RunOn::IoThread; };
    auto metrics =
        http::Listener::Bind(metricsOptions, [](http::Request& req, http::Response& res) {
          if (req.path != "/metrics") {
            res.Error(404, "404 page not found");
          } else if (req.method != "GET" && req.method != "HEAD") {
            res.Header().Add("Allow", "GET");
            res.SetStatus(405);
          } else {
            res.Send(200, std::string(metrics::kContentType), metrics::Default().WriteText());
          }
        });
    // A failure here fails Listen as a whole, and the main listener bound above is destroyed on
    // return.
    if (!metrics) {
      return Fail("unable to listen for metrics: " + metrics.error().Message());
    }
    metricsListener_ = std::move(*metrics);
    log::Info("serving metrics on " + addr + "/metrics");
    // The thread gets a raw pointer; metricsListener_ keeps ownership and must outlive the thread,
    // which the destructor ensures by joining it.
    metricsThread_ = std::thread([listener = metricsListener_.get()] {
      const Error reason = listener->Run();
      // "server closed" is taken as the ordinary end after a stop. Any other reason is logged, and
      // the main listener carries on without metrics.
      if (reason.Message() != "server closed") {
        log::Error("metrics listener stopped: " + reason.Message());
      }
    });
  }
  return bound;
}

bool Server::Start(const StartSettings& settings) {
  auto listener = Listen(settings);
  if (!listener) {
    log::Error(listener.error().Message());
    std::exit(1);
  }
  http::Listener* served = listener->get();
  // Waits for the stop signals, which every thread has blocked; the first asks for a clean
  // stop, a second one for an immediate stop.
  // What the signal thread may reach; it outlives the listener, which goes once Run returns.
  struct SignalTarget {
    std::mutex mutex;
    http::Listener* listener;
    bool signalled = false;
  };
  // Shared because the detached thread may still be using it after Start has returned.
  auto target = std::make_shared<SignalTarget>();
  target->listener = served;
  std::thread signals([target] {
    const sigset_t set = StopSignals();
    for (int received = 0;; ++received) {
      int signal = 0;
      // A stop signal that arrived while Listen was still working stays pending, being blocked,
      // and is picked up here.
      if (sigwait(&set, &signal) != 0) {
        return;
      }
      const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
      // Held through the Shutdown or Stop call, so Start cannot clear the pointer and destroy the
      // listener in the middle of it.
      std::lock_guard lock(target->mutex);
      if (target->listener == nullptr) {
        continue;  // stopped already: the rest of the stop is quick
      }
      // Lets Start tell a requested stop from a listener failure once Run returns.
      target->signalled = true;
      if (received == 0) {
        log::Info("received " + name + "; stopping: no new connections, waiting up to " +
                  std::to_string(kStopGrace.count()) + "s for the requests in progress");
        target->listener->Shutdown(kStopGrace);
      } else {
        log::Warn("received " + name + " again; stopping at once");
        target->listener->Stop();
      }
    }
  });
  // Joining is not possible: the thread goes back to sigwait after each signal and would keep
  // Start waiting.
  signals.detach();
  const Error reason = served->Run();
  bool signalled = false;
  {
    // Once this block ends, the signal thread finds a null pointer and leaves the listener alone.
    std::lock_guard lock(target->mutex);
    target->listener = nullptr;
    signalled = target->signalled;
  }
  if (!signalled) {
    log::Error(reason.Message());
    std::exit(1);
  }
  if (metricsListener_) {
    metricsListener_->Stop();
  }
  // Either sign of unfinished work gives up ownership of the listener without destroying it, since
  // request threads may still be inside it. False passes that on to the caller.
  if (served->DrainTimedOut() || served->RequestsInFlight() > 0) {
    log::Warn("stopped with " + std::to_string(served->RequestsInFlight()) +
              " requests still in progress");
    // Their threads still use the collaborators: the caller must not take those down.
    (void)listener->release();
    return false;
  }
  // Destroys the listener before returning, so it is gone by the time the caller takes down what
  // the handlers used.
  listener->reset();
  return true;
}

}  // namespace quillora::server
