/*
 * Connects the database to the request chain in two ways. DatabaseWebOrigins supplies the
 * registered origins that CorsMiddleware asks for, and SettingsMiddleware puts the settings row
 * into each request's context before the later steps run. Both query on every call and cache
 * nothing here.
 */
#include "data/database.hpp"
#include "log/log.hpp"
#include "server/middleware.hpp"

namespace quillora::server {
namespace {

class DatabaseWebOrigins final : public WebOriginsProvider {
 public:
  explicit DatabaseWebOrigins(std::shared_ptr<data::Database> database)
      : database_(std::move(database)) {}

  Result<std::vector<std::string>> GetAllWebOrigins() override {
    // An error is handed to the caller unchanged. On success the origin strings are moved out of
    // the rows, which are discarded afterwards.
    auto rows = database_->GetAllWebOrigins();
    if (!rows) {
      return tl::unexpected(rows.error());
    }
    std::vector<std::string> origins;
    origins.reserve(rows->size());
    for (auto& row : *rows) {
      origins.push_back(std::move(row.Origin));
    }
    return origins;
  }

 private:
  std::shared_ptr<data::Database> database_;
};

}  // namespace

std::shared_ptr<WebOriginsProvider> RepositoryWebOrigins(std::shared_ptr<data::Database> database) {
  return std::make_shared<DatabaseWebOrigins>(std::move(database));
}

http::Middleware SettingsMiddleware(std::shared_ptr<data::Database> database) {
  return [database = std::move(database)](http::Request& req, http::Response& res,
                                          const http::Handler& next) {
    auto settings = database->GetSettings();
    // Two cases end the request here: the query failed, or it succeeded without finding a row. The
    // cause goes to the log, while the client gets just the request ID to quote.
    if (!settings || !*settings) {
      const std::string cause =
          settings ? std::string("unable to fetch settings from database: no settings row")
                   : settings.error().Message();
      log::Error(cause, {{"request-id", req.requestId}});
      res.Error(500,
                "fatal failure in GetSettings() middleware. For additional information, refer to "
                "the server logs. Request Id: " +
                    req.requestId);
      return;
    }
    req.context.Set<data::Settings>(std::string(kSettingsKey), std::move(**settings));
    next(req, res);
  };
}

}  // namespace quillora::server
