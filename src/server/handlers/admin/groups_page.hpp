// What the group pages share: their paths and the group's header values that every tab shows.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "data/entities.hpp"

namespace quillora::server::admin {

inline constexpr std::string_view kGroupsPath = "/admin/groups";

// "/admin/groups/<id>/<tab>".
inline std::string GroupPath(const data::Group& group, std::string_view tab) {
  return std::string(kGroupsPath) + "/" + std::to_string(group.Id) + "/" + std::string(tab);
}

// groupId, groupIdentifier and description, as stored.
inline nlohmann::json GroupHeader(const data::Group& group) {
  return {{"groupId", group.Id},
          {"groupIdentifier", group.GroupIdentifier},
          {"description", group.Description}};
}

}  // namespace quillora::server::admin
