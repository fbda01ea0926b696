/*
 * Routes requests through a tree with one level per path segment. Handle grows the tree and
 * stores, at the last node, the handler already wrapped in its guards. Serve runs the middleware
 * chain, whose innermost step is Dispatch; that matches routePath against the tree and then picks
 * the endpoint by method. Middleware can therefore still change routePath before matching. Route
 * groups keep no routes of their own: they add their prefix and guards and pass the registration
 * on to the router.
 */
#include "http/router.hpp"

#include <map>
#include <stdexcept>

namespace quillora::http {
namespace {

// Returns views into path, so its text must outlive them. "/" gives no segments, while "/a/" gives
// "a" and "", which makes a trailing slash count as a different path. Text without a leading
// slash, such as "*", becomes a single segment.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.empty() || path.front() != '/') {
    if (!path.empty()) {
      segments.push_back(path);
    }
    return segments;
  }
  path.remove_prefix(1);
  if (path.empty()) {
    return segments;
  }
  for (;;) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool IsParam(std::string_view segment) {
  // The size test leaves "{}", which has no name, as a literal.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

void DefaultNotFound(Request&, Response& res) {
  res.Error(404, "404 page not found");
}

}  // namespace

Handler Chain(const std::vector<Middleware>& middleware, Handler last) {
  // Wraps from the inside out: with steps A, B and handler H, B is put around H first and A around
  // that, so a request passes A, B, H.
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) {
    last = [step = *it, next = std::move(last)](Request& req, Response& res) {
      step(req, res, next);
    };
  }
  return last;
}

struct Router::Node {
  struct Endpoint {
    Handler handler;
    std::vector<std::string> paramNames;  // per route: two routes may name one position apart
    std::string pattern;
  };

  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> rest;                              // the "*" tail
  std::map<std::string, Endpoint, std::less<>> endpoints;  // by method

  // Depth-first, literals before parameters before the tail, so a literal that leads nowhere
  // still lets a parameter route match. `path` is the text the segments point into.
  const Node* Match(std::string_view path, const std::vector<std::string_view>& segments,
                    std::size_t i, std::vector<std::string_view>& values) const {
    if (i == segments.size()) {
      // A node may exist only as a step towards longer patterns; without endpoints it is no match.
      if (!endpoints.empty()) {
        return this;
      }
    } else {
      // With routes /a/x and /{p}/y, the path /a/y goes down the literal "a", finds no "y" there,
      // comes back and matches through the parameter with p = "a".
      if (auto it = literals.find(segments[i]); it != literals.end()) {
        if (const Node* n = it->second->Match(path, segments, i + 1, values)) {
          return n;
        }
      }
      if (param && !segments[i].empty()) {
        values.push_back(segments[i]);
        if (const Node* n = param->Match(path, segments, i + 1, values)) {
          return n;
        }
        // Takes back the value of the failed branch, so that values stays in step with the
        // parameter names of the route that matches in the end.
        values.pop_back();
      }
    }
    if (rest && !rest->endpoints.empty() && i < segments.size()) {
      values.push_back(path.substr(static_cast<std::size_t>(segments[i].data() - path.data())));
      return rest.get();
    }
    return nullptr;
  }
};

Router::Router() : root_(std::make_unique<Node>()), notFound_(DefaultNotFound) {
  // Set here too, so that Serve works on a router without middleware.
  entry_ = [this](Request& req, Response& res) { Dispatch(req, res); };
}

// Defined here because destroying root_ needs the complete Node type.
Router::~Router() = default;

void Router::Use(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  // Rebuilt from the whole list, since a new step has to go inside the earlier ones, directly
  // around Dispatch.
  entry_ = Chain(middleware_, [this](Request& req, Response& res) { Dispatch(req, res); });
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler,
                    std::vector<Middleware> guards) {
  Node* node = root_.get();
  std::vector<std::string> names;
  const auto segments = SplitPath(pattern);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string_view seg = segments[i];
    std::unique_ptr<Node>* next;
    // Only a final "*" is a tail; elsewhere it is a literal segment.
    if (seg == "*" && i + 1 == segments.size()) {
      next = &node->rest;
      names.emplace_back("*");
    } else if (IsParam(seg)) {
      next = &node->param;
      names.emplace_back(seg.substr(1, seg.size() - 2));
    } else {
      next = &node->literals[std::string(seg)];
    }
    if (!*next) {
      *next = std::make_unique<Node>();
    }
    node = next->get();
  }
  // try_emplace keeps the first registration when the method is already there.
  auto [it, inserted] = node->endpoints.try_emplace(
      std::string(method),
      Node::Endpoint{Chain(guards, std::move(handler)), std::move(names), std::string(pattern)});
  if (!inserted) {
    throw std::logic_error("route registered twice: " + std::string(method) + " " +
                           std::string(pattern));
  }
}

RouteGroup Router::Group(std::string prefix, std::vector<Middleware> guards) {
  return RouteGroup(*this, std::move(prefix), std::move(guards));
}

void Router::SetNotFound(Handler handler) {
  notFound_ = std::move(handler);
}

void Router::Serve(Request& req, Response& res) const {
  entry_(req, res);
}

bool Router::HasRoute(std::string_view method, std::string_view path) const {
  const auto segments = SplitPath(path);
  std::vector<std::string_view> values;
  const Node* node = root_->Match(path, segments, 0, values);
  return node != nullptr && node->endpoints.find(method) != node->endpoints.end();
}

const std::string* Router::PatternOf(std::string_view path) const {
  const auto segments = SplitPath(path);
  std::vector<std::string_view> values;
  const Node* node = root_->Match(path, segments, 0, values);
  // Match returns only nodes that have endpoints, so begin() is valid.
  return node == nullptr ? nullptr : &node->endpoints.begin()->second.pattern;
}

void Router::Dispatch(Request& req, Response& res) const {
  const std::string_view path = req.routePath;
  const auto segments = SplitPath(path);
  std::vector<std::string_view> values;
  const Node* node = root_->Match(path, segments, 0, values);
  if (node == nullptr) {
    notFound_(req, res);
    return;
  }
  auto it = node->endpoints.find(req.method);
  // Set for a 405 as well, with the pattern of the path's first method in map order.
  req.routePattern = &(it == node->endpoints.end() ? node->endpoints.begin() : it)->second.pattern;
  if (it == node->endpoints.end()) {
    for (const auto& [method, endpoint] : node->endpoints) {
      res.Header().Add("Allow", method);
    }
    res.SetStatus(405);
    return;
  }
  const auto& endpoint = it->second;
  req.pathParams.clear();
  for (std::size_t i = 0; i < endpoint.paramNames.size() && i < values.size(); ++i) {
    // The values are views into routePath; pathParams gets copies, which stay valid if routePath
    // changes later.
    req.pathParams.emplace_back(endpoint.paramNames[i], values[i]);
  }
  endpoint.handler(req, res);
}

void RouteGroup::Handle(std::string_view method, std::string_view pattern, Handler handler,
                        std::vector<Middleware> extraGuards) {
  std::vector<Middleware> guards = guards_;
  // The group's own guards come first and so run before the route's extra ones.
  guards.insert(guards.end(), extraGuards.begin(), extraGuards.end());
  std::string full = prefix_;
  // Appending "/" to the prefix /admin would register /admin/, which is a different path.
  if (!pattern.empty() && pattern != "/") {
    full += pattern;
  }
  router_.Handle(method, full.empty() ? "/" : full, std::move(handler), std::move(guards));
}

RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<Middleware> extraGuards) const {
  std::vector<Middleware> guards = guards_;
  guards.insert(guards.end(), extraGuards.begin(), extraGuards.end());
  return RouteGroup(router_, prefix_ + std::string(prefix), std::move(guards));
}

}  // namespace quillora::http
