// The request bodies of the console's JSON endpoints (core/admin/console_json.hpp). The first
// input byte picks the mode:
//   0: the rest is a body as received, given to every decoder. Whatever decodes holds only valid
//      UTF-8 texts, keeps at least as many ids as list entries, and, written back as JSON, decodes
//      to the same values;
//   1: the rest describes a list-editor body, 2: a resource permission save, 3: a client
//      permission save, 4: an end-session body. Each is written as the page script writes it
//      (with members in random order and an unknown member added) and must decode to exactly the
//      values written.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/admin/console_json.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace quillora;
using Json = nlohmann::json;

// The text as JSON writes it; throws (and so fails the run) on invalid UTF-8.
std::string Strict(const Json& json) {
  return json.dump();
}

// A text that survives JSON: invalid UTF-8 replaced as the writer replaces it.
std::string JsonText(FuzzedDataProvider& provider, std::size_t maxLength) {
  const std::string raw = provider.ConsumeRandomLengthString(maxLength);
  return Json::parse(Json(raw).dump(-1, ' ', false, Json::error_handler_t::replace))
      .get<std::string>();
}

Json ListJson(const core::ListInput& input, const char* entries) {
  return {{"clientId", input.ClientId}, {entries, input.Entries}, {"ids", input.Ids}};
}

Json PermissionsJson(const core::SavePermissionsInput& input) {
  Json list = Json::array();
  for (const auto& p : input.Permissions) {
    list.push_back({{"id", p.Id},
                    {"permissionIdentifier", p.PermissionIdentifier},
                    {"description", p.Description}});
  }
  return {{"resourceId", input.ResourceId}, {"permissions", list}};
}

bool SameList(const core::ListInput& a, const core::ListInput& b) {
  return a.ClientId == b.ClientId && a.Entries == b.Entries && a.Ids == b.Ids;
}

bool SamePermissions(const core::SavePermissionsInput& a, const core::SavePermissionsInput& b) {
  if (a.ResourceId != b.ResourceId || a.Permissions.size() != b.Permissions.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.Permissions.size(); ++i) {
    const auto& x = a.Permissions[i];
    const auto& y = b.Permissions[i];
    if (x.Id != y.Id || x.PermissionIdentifier != y.PermissionIdentifier ||
        x.Description != y.Description) {
      return false;
    }
  }
  return true;
}

void Received(std::string_view body) {
  for (const char* entries : {"redirectURIs", "webOrigins"}) {
    if (auto list = core::DecodeListInput(body, entries)) {
      FUZZ_CHECK(list->Ids.size() >= list->Entries.size());
      auto again = core::DecodeListInput(Strict(ListJson(*list, entries)), entries);
      FUZZ_CHECK(again && SameList(*again, *list));
    }
  }
  if (auto permissions = core::DecodeSavePermissionsInput(body)) {
    auto again = core::DecodeSavePermissionsInput(Strict(PermissionsJson(*permissions)));
    FUZZ_CHECK(again && SamePermissions(*again, *permissions));
  }
  if (auto client = core::DecodeClientPermissionsInput(body)) {
    auto again = core::DecodeClientPermissionsInput(
        Strict({{"clientId", client->ClientId},
                {"assignedPermissionsIds", client->AssignedPermissionsIds}}));
    FUZZ_CHECK(again && again->ClientId == client->ClientId &&
               again->AssignedPermissionsIds == client->AssignedPermissionsIds);
  }
  if (auto check = core::DecodeValidatePermissionInput(body)) {
    auto again = core::DecodeValidatePermissionInput(
        Strict({{"permissionIdentifier", check->PermissionIdentifier},
                {"description", check->Description}}));
    FUZZ_CHECK(again && again->PermissionIdentifier == check->PermissionIdentifier &&
               again->Description == check->Description);
  }
  if (auto id = core::DecodeUserSessionId(body)) {
    auto again = core::DecodeUserSessionId(Strict({{"userSessionId", *id}}));
    FUZZ_CHECK(again && *again == *id);
  }
}

// The members in an order the provider picks, and an unknown one the decoders must ignore.
std::string Write(FuzzedDataProvider& provider, const Json& object) {
  std::string out = "{";
  std::vector<std::string> members;
  for (const auto& [key, value] : object.items()) {
    members.push_back(Json(key).dump() + ":" + value.dump());
  }
  members.push_back("\"unknown\":" + Json(JsonText(provider, 16)).dump());
  while (!members.empty()) {
    const std::size_t i = provider.ConsumeIntegralInRange<std::size_t>(0, members.size() - 1);
    out += (out.size() > 1 ? "," : "") + members[i];
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return out + (provider.ConsumeBool() ? "} " : "}");
}

void WrittenList(FuzzedDataProvider& provider) {
  const char* entries = provider.ConsumeBool() ? "redirectURIs" : "webOrigins";
  core::ListInput input;
  input.ClientId = provider.ConsumeIntegral<data::Id>();
  const std::size_t count = provider.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t i = 0; i < count; ++i) {
    input.Entries.push_back(JsonText(provider, 300));
    input.Ids.push_back(provider.ConsumeIntegral<data::Id>());
  }
  const auto decoded = core::DecodeListInput(Write(provider, ListJson(input, entries)), entries);
  FUZZ_CHECK(decoded && SameList(*decoded, input));
}

void WrittenPermissions(FuzzedDataProvider& provider) {
  core::SavePermissionsInput input;
  input.ResourceId = provider.ConsumeIntegral<data::Id>();
  const std::size_t count = provider.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t i = 0; i < count; ++i) {
    input.Permissions.push_back({provider.ConsumeIntegral<std::int64_t>(), JsonText(provider, 64),
                                 JsonText(provider, 200)});
  }
  const auto decoded = core::DecodeSavePermissionsInput(Write(provider, PermissionsJson(input)));
  FUZZ_CHECK(decoded && SamePermissions(*decoded, input));
}

void WrittenClientPermissions(FuzzedDataProvider& provider) {
  core::ClientPermissionsInput input;
  input.ClientId = provider.ConsumeIntegral<data::Id>();
  const std::size_t count = provider.ConsumeIntegralInRange<std::size_t>(0, 16);
  for (std::size_t i = 0; i < count; ++i) {
    input.AssignedPermissionsIds.push_back(provider.ConsumeIntegral<data::Id>());
  }
  const auto decoded = core::DecodeClientPermissionsInput(Write(
      provider,
      {{"clientId", input.ClientId}, {"assignedPermissionsIds", input.AssignedPermissionsIds}}));
  FUZZ_CHECK(decoded && decoded->ClientId == input.ClientId &&
             decoded->AssignedPermissionsIds == input.AssignedPermissionsIds);
}

void WrittenSessionId(FuzzedDataProvider& provider) {
  const auto id = provider.ConsumeIntegral<data::Id>();
  const auto decoded = core::DecodeUserSessionId(Write(provider, {{"userSessionId", id}}));
  FUZZ_CHECK(decoded && *decoded == id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::RunOneOf(
      data, size,
      {Received, fuzz::WithProvider<WrittenList>, fuzz::WithProvider<WrittenPermissions>,
       fuzz::WithProvider<WrittenClientPermissions>, fuzz::WithProvider<WrittenSessionId>});
}
