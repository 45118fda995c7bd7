/*
 * Turns roles into the words used for them and back, and tests whether an identity may reach a
 * switcher. An empty device list means no limit, both in the test and in the text.
 */
#include "server/access/Roles.h"

#include <algorithm>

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
    // Role::Open is left out, so the word "open" gives no role.
    for (Role role : {Role::Viewer, Role::Operator, Role::Admin})
        if (name == RoleName(role))
            return role;
    return std::nullopt;
}

bool Identity::Reaches(const std::string& switcher) const
{
    return devices.empty() || std::find(devices.begin(), devices.end(), switcher) != devices.end();
}

std::string Identity::DevicesText() const
{
    if (devices.empty())
        return "every switcher";
    std::string text;
    for (const std::string& device : devices)
        text += (text.empty() ? "" : ", ") + device;
    return text;
}
