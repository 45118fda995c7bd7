#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a token may do. Each role may do everything of the roles before it:
// a viewer reads; an operator also edits, writes, reads the device and keeps
// shows; an admin also sets the style, the device's address, backs up and
// restores and holds the tokens. Open routes need no token at all.
enum class Role { Open, Viewer, Operator, Admin };

// "viewer", "operator", "admin" ("open" for Open).
const char* RoleName(Role role);
// The role a name means; none for a name that is not one of the three.
std::optional<Role> RoleNamed(std::string_view name);

// Who presented a token: its name ("admin" for the server's own token), its
// role and the switchers it may reach.
struct Identity {
    std::string name;
    Role role = Role::Viewer;
    std::vector<std::string> devices; // by name; empty: every switcher

    bool Reaches(const std::string& switcher) const;
    // "studio-a, studio-b"; "every switcher" when it is not limited.
    std::string DevicesText() const;
};
