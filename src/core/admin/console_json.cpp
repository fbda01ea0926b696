/*
 * Turns the bodies of the console's JSON requests into plain input structs. Each decoder first has
 * the body parsed into an object, then reads its members through small helpers that leave the
 * target untouched when a member is absent or null and return an error when its type is wrong. The
 * first error ends the decoding, so a caller gets either a complete struct or a message, with no
 * partly filled result. The session id decoder is more lenient about its one member.
 */
#include "core/admin/console_json.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/try.hpp"

namespace quillora::core {
namespace {

using Json = nlohmann::json;

// Returns the bare error value, which converts to both Status and any Result, so helpers and
// decoders can share it.
tl::unexpected<Error> Invalid(std::string_view why) {
  return Fail("unable to decode the request body: " + std::string(why));
}

// The body as a JSON object, or nothing. Invalid UTF-8 inside texts is a decoding failure too.
Result<Json> ParseObject(std::string_view body) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object
  // either; the one test below covers both cases.
  Json json = Json::parse(body, nullptr, false);
  if (!json.is_object()) {
    return Invalid("not a JSON object");
  }
  return json;
}

// The member `name` when it is present and not null.
const Json* Member(const Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    return nullptr;
  }
  // Points into `object`, so it is valid only while that JSON value lives and stays unchanged.
  return &*it;
}

Status ReadId(const Json& object, std::string_view name, data::Id& out) {
  if (const Json* value = Member(object, name)) {
    // The parser marks an integer literal without a minus sign as unsigned, so 7 passes while -1,
    // 7.0 and "7" fail.
    if (!value->is_number_unsigned()) {
      return Invalid(std::string(name) + " is not an unsigned integer");
    }
    out = value->get<data::Id>();
  }
  return {};
}

Status ReadText(const Json& object, std::string_view name, std::string& out) {
  if (const Json* value = Member(object, name)) {
    if (!value->is_string()) {
      return Invalid(std::string(name) + " is not a text");
    }
    out = value->get<std::string>();
  }
  return {};
}

Status ReadIdList(const Json& object, std::string_view name, std::string_view what,
                  std::vector<data::Id>& out) {
  // `name` is the member looked up, `what` is how a single item is called in the error text.
  const Json* list = Member(object, name);
  if (list == nullptr) {
    return {};
  }
  if (!list->is_array()) {
    return Invalid(std::string(name) + " is not an array");
  }
  for (const Json& item : *list) {
    if (!item.is_number_unsigned()) {
      return Invalid(std::string(what) + " is not an unsigned integer");
    }
    out.push_back(item.get<data::Id>());
  }
  return {};
}

}  // namespace

Result<ListInput> DecodeListInput(std::string_view body, std::string_view entriesName) {
  QUILLORA_TRY(const Json json, ParseObject(body));
  ListInput input;
  QUILLORA_CHECK(ReadId(json, "clientId", input.ClientId));
  if (const Json* list = Member(json, entriesName)) {
    if (!list->is_array()) {
      return Invalid(std::string(entriesName) + " is not an array");
    }
    for (const Json& item : *list) {
      if (!item.is_string()) {
        return Invalid("an entry of " + std::string(entriesName) + " is not a text");
      }
      input.Entries.push_back(item.get<std::string>());
    }
  }
  QUILLORA_CHECK(ReadIdList(json, "ids", "an id", input.Ids));
  // Three entries with two ids fail, because the third would have no id at its index. Surplus ids
  // pass and stay in the list.
  if (input.Ids.size() < input.Entries.size()) {
    return Invalid("fewer ids than " + std::string(entriesName));
  }
  return input;
}

Result<ClientPermissionsInput> DecodeClientPermissionsInput(std::string_view body) {
  QUILLORA_TRY(const Json json, ParseObject(body));
  ClientPermissionsInput input;
  QUILLORA_CHECK(ReadId(json, "clientId", input.ClientId));
  QUILLORA_CHECK(
      ReadIdList(json, "assignedPermissionsIds", "a permission id", input.AssignedPermissionsIds));
  return input;
}

Result<SavePermissionsInput> DecodeSavePermissionsInput(std::string_view body) {
  QUILLORA_TRY(const Json json, ParseObject(body));
  SavePermissionsInput input;
  QUILLORA_CHECK(ReadId(json, "resourceId", input.ResourceId));
  const Json* list = Member(json, "permissions");
  if (list == nullptr) {
    // An absent or null list is a valid body with no permissions, unlike a list of the wrong type.
    return input;
  }
  if (!list->is_array()) {
    return Invalid("permissions is not an array");
  }
  for (const Json& item : *list) {
    if (!item.is_object()) {
      return Invalid("a permission is not an object");
    }
    PermissionEntry entry;
    // is_number_integer holds for signed and unsigned values alike, so negative ids pass and
    // fractions fail. Without the member the id stays 0.
    if (const Json* id = Member(item, "id")) {
      // Unsigned values above INT64_MAX do not fit the signed id.
      if (!id->is_number_integer() ||
          (id->is_number_unsigned() &&
           id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
        return Invalid("a permission id is not an integer");
      }
      entry.Id = id->get<std::int64_t>();
    }
    QUILLORA_CHECK(ReadText(item, "permissionIdentifier", entry.PermissionIdentifier));
    QUILLORA_CHECK(ReadText(item, "description", entry.Description));
    input.Permissions.push_back(std::move(entry));
  }
  return input;
}

Result<ValidatePermissionInput> DecodeValidatePermissionInput(std::string_view body) {
  QUILLORA_TRY(const Json json, ParseObject(body));
  ValidatePermissionInput input;
  QUILLORA_CHECK(ReadText(json, "permissionIdentifier", input.PermissionIdentifier));
  QUILLORA_CHECK(ReadText(json, "description", input.Description));
  return input;
}

Result<data::Id> DecodeUserSessionId(std::string_view body) {
  QUILLORA_TRY(const Json json, ParseObject(body));
  const Json* id = Member(json, "userSessionId");
  // A wrong type gives 0 here instead of a decoding error, and EndSession turns that 0 into its
  // own message.
  if (id == nullptr || !id->is_number_unsigned()) {
    return data::Id{0};
  }
  return id->get<data::Id>();
}

}  // namespace quillora::core
