/*
 * Fills in the related objects of clients, permissions, groups and users already in memory,
 * running only the loads that the flags ask for. Each function returns early on an empty list and
 * otherwise goes through its flags in order. Order matters where relations nest: the second level
 * is loaded onto objects that the first level has just attached.
 */
#include "data/relations.hpp"

namespace quillora::data {

void LoadClientRelations(Connection& c, const std::vector<Client*>& clients,
                         const ClientRelations& load) {
  if (clients.empty()) {
    return;
  }
  if (load.RedirectURIs) {
    LoadChildren(c, clients, &Client::RedirectURIs, "client_id", &RedirectURI::ClientId);
  }
  if (load.WebOrigins) {
    LoadChildren(c, clients, &Client::WebOrigins, "client_id", &WebOrigin::ClientId);
  }
  // PermissionsResource alone also loads the permissions, because the resources are attached to
  // them.
  if (load.Permissions || load.PermissionsResource) {
    LoadLinked<kClientsPermissions>(c, clients, &Client::Permissions);
  }
  // Must stay after the permissions load, since Nested walks the Permissions lists filled there.
  if (load.PermissionsResource) {
    LoadParent(c, Nested(clients, &Client::Permissions), &Permission::Resource,
               &Permission::ResourceId);
  }
}

void LoadPermissionRelations(Connection& c, const std::vector<Permission*>& permissions,
                             const PermissionRelations& load) {
  if (permissions.empty()) {
    return;
  }
  if (load.Resource) {
    LoadParent(c, permissions, &Permission::Resource, &Permission::ResourceId);
  }
  if (load.Clients) {
    // The same link as in LoadClientRelations, followed from its other side, hence
    // LinkSide::Right.
    LoadLinked<kClientsPermissions>(c, permissions, &Permission::Clients, LinkSide::Right);
  }
  if (load.Users) {
    LoadLinked<kUsersPermissions>(c, permissions, &Permission::Users, LinkSide::Right);
  }
}

void LoadGroupRelations(Connection& c, const std::vector<Group*>& groups,
                        const GroupRelations& load) {
  if (groups.empty()) {
    return;
  }
  if (load.Permissions) {
    LoadLinked<kGroupsPermissions>(c, groups, &Group::Permissions);
  }
  if (load.Attributes) {
    LoadChildren(c, groups, &Group::Attributes, "group_id", &GroupAttribute::GroupId);
  }
  if (load.Users) {
    LoadLinked<kUsersGroups>(c, groups, &Group::Users, LinkSide::Right);
  }
}

void LoadUserRelations(Connection& c, const std::vector<User*>& users, const UserRelations& load) {
  if (users.empty()) {
    return;
  }
  // Any of the three flags needs the groups: with GroupsAttributes alone, the groups are loaded
  // first, then their attributes but not their permissions.
  if (load.Groups || load.GroupsPermissions || load.GroupsAttributes) {
    LoadLinked<kUsersGroups>(c, users, &User::Groups);
    LoadGroupRelations(
        c, Nested(users, &User::Groups),
        {.Permissions = load.GroupsPermissions, .Attributes = load.GroupsAttributes});
  }
  if (load.Permissions || load.PermissionsResource) {
    LoadLinked<kUsersPermissions>(c, users, &User::Permissions);
  }
  if (load.PermissionsResource) {
    LoadParent(c, Nested(users, &User::Permissions), &Permission::Resource,
               &Permission::ResourceId);
  }
  if (load.Attributes) {
    LoadChildren(c, users, &User::Attributes, "user_id", &UserAttribute::UserId);
  }
}

}  // namespace quillora::data
