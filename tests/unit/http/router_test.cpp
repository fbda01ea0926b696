// Route matching, parameters, guards, 405 and not-found handling.
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quillora::http {
namespace {

// Each handler writes its name and the parameters it saw, so one table checks both.
Handler Named(std::string name) {
  return [name](Request& req, Response& res) {
    std::string out = name;
    for (const auto& [k, v] : req.pathParams) {
      out += " " + k + "=" + v;
    }
    res.Write(out);
  };
}

Response Serve(const Router& router, const std::string& method, const std::string& target) {
  auto req = MakeRequest(method, target);
  EXPECT_TRUE(req) << target;
  Response res;
  router.Serve(*req, res);
  return res;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    r.Get("/", Named("index"));
    r.Get("/health", Named("health"));
    r.Get("/admin/clients/new", Named("new-get"));
    r.Post("/admin/clients/new", Named("new-post"));
    r.Get("/admin/clients/generate-new-secret", Named("secret"));
    r.Get("/admin/clients/{clientId}/settings", Named("settings-get"));
    r.Post("/admin/clients/{clientId}/settings", Named("settings-post"));
    r.Get("/admin/clients/new/settings-preview", Named("preview"));
    r.Get("/admin/resources/{resourceId}/users-with-permission/add/{permissionId}",
          Named("add-get"));
    r.Post("/admin/resources/{resourceId}/users-with-permission/add/{userId}/{permissionId}",
           Named("add-post"));
    r.Get("/static/*", Named("static"));
  }
  Router r;
};

TEST_F(RouterTest, MatchesMethodAndPath) {
  const std::pair<const char*, const char*> cases[][1] = {
      {{"GET /", "index"}},
      {{"GET /health", "health"}},
      {{"GET /health?x=1&y", "health"}},
      {{"GET /admin/clients/new", "new-get"}},
      {{"POST /admin/clients/new", "new-post"}},
      {{"GET /admin/clients/generate-new-secret", "secret"}},
      {{"GET /admin/clients/abc/settings", "settings-get clientId=abc"}},
      {{"POST /admin/clients/abc/settings", "settings-post clientId=abc"}},
      // A literal that leads nowhere still lets the parameter route match.
      {{"GET /admin/clients/new/settings", "settings-get clientId=new"}},
      {{"GET /admin/clients/new/settings-preview", "preview"}},
      {{"GET /admin/clients/a%20b/settings", "settings-get clientId=a b"}},
      {{"GET /admin/resources/r1/users-with-permission/add/p1",
        "add-get resourceId=r1 permissionId=p1"}},
      {{"POST /admin/resources/r1/users-with-permission/add/u1/p1",
        "add-post resourceId=r1 userId=u1 permissionId=p1"}},
      {{"GET /static/main.css", "static *=main.css"}},
      {{"GET /static/images/left-panel/a.jpg", "static *=images/left-panel/a.jpg"}},
      {{"GET /static/", "static *="}},
  };
  for (const auto& [c] : cases) {
    const std::string line = c.first;
    const auto space = line.find(' ');
    auto res = Serve(r, line.substr(0, space), line.substr(space + 1));
    EXPECT_EQ(res.Status(), 200) << line;
    EXPECT_EQ(res.Body(), c.second) << line;
  }
}

TEST_F(RouterTest, UnmatchedPathsGoToTheNotFoundHandler) {
  for (const char* target : {"/nope", "/health/extra", "/admin/clients//settings", "/static",
                             "/admin/clients/abc", "/HEALTH"}) {
    EXPECT_EQ(Serve(r, "GET", target).Status(), 404) << target;
  }
  r.SetNotFound(Named("missing"));
  EXPECT_EQ(Serve(r, "DELETE", "/nope").Body(), "missing");
}

TEST_F(RouterTest, KnownPathWithOtherMethodIs405WithEveryAllowedMethod) {
  auto res = Serve(r, "PUT", "/admin/clients/x/settings");
  EXPECT_EQ(res.Status(), 405);
  EXPECT_EQ(res.Body(), "");
  EXPECT_EQ(res.Header().Values("Allow"), (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(Serve(r, "BREW", "/health").Header().Values("Allow"), std::vector<std::string>{"GET"});
}

TEST_F(RouterTest, HasRouteTellsWhetherAHandlerWouldRun) {
  EXPECT_TRUE(r.HasRoute("POST", "/admin/clients/x/settings"));
  EXPECT_FALSE(r.HasRoute("PUT", "/admin/clients/x/settings"));
  EXPECT_FALSE(r.HasRoute("GET", "/nope"));
}

TEST(RouterGuardsTest, GroupGuardsRunInOrderAndMayStop) {
  Router r;
  std::vector<std::string> seen;
  auto guard = [&seen](std::string name, bool pass) -> Middleware {
    return [&seen, name, pass](Request& req, Response& res, const Handler& next) {
      seen.push_back(name);
      if (pass) {
        next(req, res);
      } else {
        res.Error(401, "stopped by " + name);
      }
    };
  };
  r.Use(guard("chain", true));
  auto admin = r.Group("/admin", {guard("session", true), guard("scope", true)});
  admin.Get("", Named("admin-root"));
  admin.Get("/users", Named("users"));
  admin.Get("/locked", Named("locked"), {guard("deny", false)});
  auto nested = admin.Group("/settings", {guard("extra", true)});
  nested.Get("/keys", Named("keys"));

  EXPECT_EQ(Serve(r, "GET", "/admin").Body(), "admin-root");
  EXPECT_EQ(seen, (std::vector<std::string>{"chain", "session", "scope"}));

  seen.clear();
  auto locked = Serve(r, "GET", "/admin/locked");
  EXPECT_EQ(locked.Status(), 401);
  EXPECT_EQ(locked.Body(), "stopped by deny\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"chain", "session", "scope", "deny"}));

  seen.clear();
  EXPECT_EQ(Serve(r, "GET", "/admin/settings/keys").Body(), "keys");
  EXPECT_EQ(seen, (std::vector<std::string>{"chain", "session", "scope", "extra"}));

  // Guards belong to routes: a 404 runs only the chain.
  seen.clear();
  EXPECT_EQ(Serve(r, "GET", "/admin/nope").Status(), 404);
  EXPECT_EQ(seen, std::vector<std::string>{"chain"});
}

TEST(RouterChainTest, MiddlewareSeesTheRequestBeforeRouting) {
  Router r;
  r.Get("/account", Named("account"));
  r.Use([](Request& req, Response& res, const Handler& next) {
    req.routePath = "/account";
    next(req, res);
  });
  EXPECT_EQ(Serve(r, "GET", "/elsewhere").Body(), "account");
}

TEST(RouterRegistrationTest, SameMethodAndPatternTwiceThrows) {
  Router r;
  r.Get("/a/{id}", Named("a"));
  EXPECT_THROW(r.Get("/a/{other}", Named("b")), std::logic_error);
  EXPECT_NO_THROW(r.Post("/a/{other}", Named("c")));
}

}  // namespace
}  // namespace quillora::http
