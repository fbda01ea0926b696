// Method and path routing with {name} parameters, route groups with guards, and the middleware
// chain every request passes before routing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace quillora::http {

using Handler = std::function<void(Request&, Response&)>;
// Runs around the rest of the chain: calls `next` to go on, or answers and returns to stop.
// Route guards have the same form.
using Middleware = std::function<void(Request&, Response&, const Handler& next)>;

// Wraps `last` in the middleware, the first one outermost.
Handler Chain(const std::vector<Middleware>& middleware, Handler last);

class RouteGroup;

// Patterns are absolute paths whose segments are literals, {name} parameters (one whole
// segment) or a final "*" that takes the rest of the path (read as PathParam("*")). A literal
// segment wins over a parameter at the same place. The router is filled at start and only read
// afterwards, so it is safe to share between request threads.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Appends a step to the chain that runs before routing.
  void Use(Middleware middleware);
  // Registers a handler; the guards run in order before it. Registering the same method and
  // pattern twice is a programming error and throws std::logic_error.
  void Handle(std::string_view method, std::string_view pattern, Handler handler,
              std::vector<Middleware> guards = {});
  void Get(std::string_view pattern, Handler handler, std::vector<Middleware> guards = {}) {
    Handle("GET", pattern, std::move(handler), std::move(guards));
  }
  void Post(std::string_view pattern, Handler handler, std::vector<Middleware> guards = {}) {
    Handle("POST", pattern, std::move(handler), std::move(guards));
  }
  // Routes under a common prefix, each behind the given guards.
  RouteGroup Group(std::string prefix, std::vector<Middleware> guards);
  // Answers every request whose path matches no route, whatever its method.
  void SetNotFound(Handler handler);

  // True when a route answers this method at this path (the path as the router will see it).
  bool HasRoute(std::string_view method, std::string_view path) const;
  // The pattern of the routes at this path (any method); null when none matches.
  const std::string* PatternOf(std::string_view path) const;

  // Runs the chain, then the matching route, a 405 (with one Allow header per method of the
  // path and an empty body) or the not-found handler.
  void Serve(Request& req, Response& res) const;

 private:
  struct Node;
  void Dispatch(Request& req, Response& res) const;

  std::unique_ptr<Node> root_;
  std::vector<Middleware> middleware_;
  Handler entry_;
  Handler notFound_;
};

class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix, std::vector<Middleware> guards)
      : router_(router), prefix_(std::move(prefix)), guards_(std::move(guards)) {}

  // A pattern of "" or "/" names the prefix itself.
  void Handle(std::string_view method, std::string_view pattern, Handler handler,
              std::vector<Middleware> extraGuards = {});
  void Get(std::string_view pattern, Handler handler, std::vector<Middleware> extraGuards = {}) {
    Handle("GET", pattern, std::move(handler), std::move(extraGuards));
  }
  void Post(std::string_view pattern, Handler handler, std::vector<Middleware> extraGuards = {}) {
    Handle("POST", pattern, std::move(handler), std::move(extraGuards));
  }
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> extraGuards = {}) const;

 private:
  Router& router_;
  std::string prefix_;
  std::vector<Middleware> guards_;
};

}  // namespace quillora::http
