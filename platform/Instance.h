#pragma once
#include <string>

// The name of the single-instance lock shared by the editor and the tools.
// Spelled so on purpose: every program of the system must find the same lock.
inline constexpr const char* InstanceLockName = "Panelmrak.MUTEX";

// A named lock that at most one process holds. The operating system drops it
// when the holding process ends, however it ends; nothing is left on disk.
class InstanceLock
{
  public:
    explicit InstanceLock(std::string name = InstanceLockName);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock. False when another process (or object) holds it, or
    // when it cannot be made at all (then `Unavailable()` is true).
    bool Acquire();
    bool Held() const { return fd_ >= 0; }
    bool Unavailable() const { return unavailable_; }
    void Release();

    // Whether some process holds the lock named `name` now.
    static bool HeldElsewhere(const std::string& name = InstanceLockName);

  private:
    std::string name_;
    int fd_ = -1;
    bool unavailable_ = false;
};

// The group whose members may change the system's Panelmark configuration
// (it owns the configuration directory).
inline constexpr const char* AdministratorGroup = "panelmark";

// True when the process has administrator rights: it runs as root (effective
// uid 0) or with `group` among its effective or supplementary groups. A group
// that does not exist has no members.
bool IsAdministrator(const char* group = AdministratorGroup);
