#include "server/access/Roles.h"

const char* RoleName(Role role)
{
    switch (role) {
    case Role::Open: return "open";
    case Role::Viewer: return "viewer";
    case Role::Operator: return "operator";
    case Role::Admin: return "admin";
    }
    return "admin";
}

std::optional<Role> RoleNamed(std::string_view name)
{
    for (Role role : {Role::Viewer, Role::Operator, Role::Admin})
        if (name == RoleName(role))
            return role;
    return std::nullopt;
}
