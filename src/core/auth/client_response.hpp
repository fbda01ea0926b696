// Delivering an authorization result (a code or an OAuth error) to the client's redirect URI in
// one of the three response modes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora::core {

enum class ResponseMode { Query, Fragment, FormPost };

// "fragment" and "form_post" exactly; everything else, the empty text included, is the query.
ResponseMode ResponseModeFromString(std::string_view responseMode);
// Whether `responseMode` may be requested: empty, "query", "fragment" or "form_post".
bool IsSupportedResponseMode(std::string_view responseMode);

// Whether a form may post to `uri`: it must start with a URI scheme (RFC 3986 section 3.1),
// and that scheme must not be one that runs or embeds content in the page's own origin
// (javascript:, data:, vbscript:, blob:), so that a form post never executes script here.
bool IsSafeFormPostAction(std::string_view uri);

using ResponseParams = std::vector<std::pair<std::string, std::string>>;

// What the handler sends: a 302 to Location, or the self-submitting "/form_post.html" page
// (rendered without a layout, status 200) posting FormFields to FormAction.
struct ClientResponse {
  ResponseMode Mode = ResponseMode::Query;
  std::string Location;
  std::string FormAction;
  // In the order the page lists them; the page posts a "state" field only when one is listed.
  ResponseParams FormFields;

  bool IsRedirect() const { return Mode != ResponseMode::FormPost; }
};

// Query: `params` join the redirect URI's own query parameters (kept, a repeated name keeps every
// value), the whole query form-encoded with names in ascending order; a fragment of the URI stays
// at the end. Fragment: `params` form-encoded, names in ascending order, after "#" in place of any
// fragment of the URI (a fragment is where the client reads them). Form post: `params` as given,
// posted to the URI unchanged.
ClientResponse BuildClientResponse(std::string_view redirectURI, ResponseMode mode,
                                   const ResponseParams& params);

// An OAuth error (RFC 6749 section 4.1.2.1): error, error_description, the state when it is
// not blank, and iss, the issuer (RFC 9207), so that the client can tell which server answered.
ClientResponse ErrorResponseForClient(std::string_view redirectURI, std::string_view responseMode,
                                      std::string_view code, std::string_view description,
                                      std::string_view state, std::string_view issuer);

// An authorization code: code, state when the request's state is not blank, and iss (in every
// mode).
ClientResponse CodeResponseForClient(std::string_view redirectURI, std::string_view responseMode,
                                     std::string_view code, std::string_view state,
                                     std::string_view issuer);

// application/x-www-form-urlencoded, names in ascending byte order and, per name, values in the
// order given; blanks as "+", everything but letters, digits and "-._~" percent-encoded.
std::string FormEncode(const ResponseParams& params);
// The name/value pairs of a query text. Empty pieces are skipped; "+" is a blank; a "%" not
// followed by two hex digits is taken literally.
ResponseParams ParseQuery(std::string_view query);

}  // namespace quillora::core
