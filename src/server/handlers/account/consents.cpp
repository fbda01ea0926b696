// GET and POST /account/manage-consents: the consents the signed-in user gave to clients, and
// revoking one from the page's script.
#include <string_view>

#include "core/account/consent_session_service.hpp"
#include "data/database.hpp"
#include "server/guards.hpp"
#include "server/handlers/account/account_page.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kConsentsPage = "/account_manage_consents.html";

// Builds one row object per consent, in the order the service returned them. A user without
// consents gets an empty list.
render::Data ConsentRows(const std::vector<core::ConsentInfo>& consents) {
  render::Data rows{render::Data::type::list};
  for (const core::ConsentInfo& c : consents) {
    render::Data row{render::Data::type::object};
    row.set("ConsentId", std::to_string(c.ConsentId));
    row.set("Client", c.Client);
    // An empty description or grant time goes through TextOrFalse, whereas the client name and
    // scope are set as they are.
    row.set("ClientDescription", TextOrFalse(c.ClientDescription));
    row.set("GrantedAt", TextOrFalse(c.GrantedAt));
    row.set("Scope", c.Scope);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

// Lists only the consents of the signed-in user, whose Id comes from the loaded record and not
// from the request.
Status Server::handleAccountManageConsentsGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, account::LoadSignedInUser(options_.database.get(), req));
  if (!consentSessions_) {
    return Fail("unable to list the consents: no consent service");
  }
  QUILLORA_TRY(const auto consents, consentSessions_->GetConsents(user.Id));
  render::Data data;
  data.set("consents", ConsentRows(consents));
  return renderTemplate(res, req, kMenuLayout, kConsentsPage, std::move(data));
}

// Answers the page's script with JSON on success instead of a page or a redirect.
Status Server::handleAccountManageConsentsRevokePost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, account::LoadSignedInUser(options_.database.get(), req));
  if (!consentSessions_) {
    return Fail("unable to revoke the consent: no consent service");
  }
  // The raw request body goes to the service together with the user, so reading the consent from
  // it is the service's task. The success answer is sent only after the revocation succeeded.
  QUILLORA_CHECK(consentSessions_->RevokeConsent(user, req.body, getLoggedInSubject(req)));
  SendJsonSuccess(res);
  return {};
}

}  // namespace quillora::server
