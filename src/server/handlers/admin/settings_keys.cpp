// The signing-key page, rotation and revocation.
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/admin/signing_key_admin.hpp"
#include "server/handlers/admin/console_page.hpp"
#include "server/page_flow.hpp"
#include "server/render/template_helpers.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// Lists the signing keys and handles their rotation and revocation through signingKeyAdmin_. The
// page gets the keys twice, as rows for the template and as one JSON string, both built by
// KeyLineJson. The two POST handlers answer with JSON instead of a redirect, so they set no
// notice.
constexpr std::string_view kKeysPage = "/admin_settings_keys.html";

// The ordered type keeps the keys in the order of these assignments, which is therefore the order
// in the keysJson text.
nlohmann::ordered_json KeyLineJson(const core::KeyLine& line) {
  nlohmann::ordered_json row;
  row["Id"] = line.Id;
  row["CreatedAt"] = line.CreatedAt;
  row["State"] = line.State;
  row["KeyIdentifier"] = line.KeyIdentifier;
  row["Type"] = line.Type;
  row["Algorithm"] = line.Algorithm;
  row["PublicKeyASN1DER"] = line.PublicKeyASN1DER;
  row["PublicKeyPEM"] = line.PublicKeyPEM;
  row["PublicKeyJWK"] = line.PublicKeyJWK;
  return row;
}

}  // namespace

Status Server::handleAdminSettingsKeysGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const auto lines, signingKeyAdmin_->GetKeyLines());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  nlohmann::json rows = nlohmann::json::array();
  for (const core::KeyLine& line : lines) {
    list.push_back(KeyLineJson(line));
    // Parentheses matter here: brace initialization of a json value can wrap it in a one-element
    // array. The flags below are added to this copy only, so they do not appear in keysJson.
    nlohmann::json row(KeyLineJson(line));
    row["IsCurrent"] = line.State == "current";
    row["IsPrevious"] = line.State == "previous";
    row["IsNext"] = line.State == "next";
    rows.push_back(std::move(row));
  }
  return renderTemplate(
      res, req, kMenuLayout, kKeysPage,
      admin::PageData({{"keys", rows}, {"keysJson", render::Marshal(list)}}, false, ""));
}

Status Server::handleAdminSettingsKeysRotatePost(http::Request& req, http::Response& res) {
  // Success is reported only after the rotation returned without error; a failure leaves through
  // the macro.
  QUILLORA_CHECK(signingKeyAdmin_->RotateKeys(admin::LoggedInUser(req)));
  SendJsonSuccess(res);
  return {};
}

Status Server::handleAdminSettingsKeysRevokePost(http::Request& req, http::Response& res) {
  // The body is passed on unparsed, so reading the key's id out of it and refusing a malformed one
  // is left to RevokeKey.
  QUILLORA_CHECK(signingKeyAdmin_->RevokeKey(req.body, admin::LoggedInUser(req)));
  SendJsonSuccess(res);
  return {};
}

}  // namespace quillora::server
