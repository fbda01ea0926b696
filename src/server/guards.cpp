#include "server/guards.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "core/token/token_parser.hpp"
#include "server/render_helpers.hpp"

namespace quillora::server {
namespace {

// The length of "Bearer " (the scheme and one blank).
constexpr std::size_t kBearerPrefixLength = 7;

}  // namespace

http::Middleware jwtAuthorizationHeaderToContext(std::shared_ptr<const core::TokenParser> parser) {
  return [parser = std::move(parser)](http::Request& req, http::Response& res,
                                      const http::Handler& next) {
    const std::string header = req.Header("Authorization");
    if (parser && header.size() >= kBearerPrefixLength) {
      const std::string_view token = std::string_view(header).substr(kBearerPrefixLength);
      auto parsed = parser->ParseToken(token, true);
      // An empty remainder parses to an unsigned token without claims, and a token that
      // expires during the parse keeps no claims either: neither is a credential, so both count
      // as no token (RFC 6750 section 3.1 answers them with invalid_token, not a scope refusal).
      if (parsed && parsed->SignatureIsValid && !parsed->IsExpired) {
        req.context.Set(std::string(kJwtInfoKey), std::move(*parsed));
      }
    }
    next(req, res);
  };
}

}  // namespace quillora::server
