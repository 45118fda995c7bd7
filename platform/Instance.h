#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The name of the single-instance lock shared by the editor and the tools.
// Spelled so on purpose: every program of the system must find the same lock.
inline constexpr const char* InstanceLockName = "Panelmrak.MUTEX";

// Who holds the lock: the program and its page as the holder answers, the
// pid as the kernel gives it.
struct LockHolder {
    std::string program; // "panelmark-server", "panelmark-cli", "panelmark" (the editor); empty: unknown
    long pid = 0;        // 0: unknown
    std::string page;    // the server's page (without its token); empty for the others
    std::string config;  // the server's configuration directory; empty for the others
    // How it was started, as the kernel tells of the process (/proc/PID):
    bool started = false;     // known: its control group could be read
    std::string service;      // the Panelmark service it runs as ("panelmark-server.service"); empty: none
    bool userService = false; // a service of a user's own manager (systemctl --user)
    std::string command;      // its command line; empty: not known
};

// The Panelmark service that a process of this control group (the text of
// /proc/PID/cgroup) runs as: the last "*.service" of its path whose name
// begins with "panelmark" (the units the packages install, and copies of
// them), `user` true when a user's own manager runs it. Empty for a process
// started by hand, also from a shell inside another service (a CI runner's,
// a terminal's), whose stop would not be ours to suggest.
std::string PanelmarkServiceOf(const std::string& cgroup, bool& user);

// A command line for people: the words joined by blanks, one that holds a
// blank or a quote in single quotes; at most `limit` characters (then "...").
std::string CommandLineText(const std::vector<std::string>& words, size_t limit = 200);

// The program names the holder answers with.
inline constexpr const char* EditorProgram = "panelmark";
inline constexpr const char* ToolProgram = "panelmark-cli";
inline constexpr const char* ServerProgram = "panelmark-server";

// What this process answers when asked who holds a lock it holds: its
// program (by default the name it was started as) and, for the server, its
// page and its configuration directory. Any thread may call it, before or
// while the lock is held.
void SetInstanceIdentity(const std::string& program, const std::string& page = "", const std::string& config = "");

// For a program that could not take the lock: who has the device and what
// to do about it, in one or two sentences ("panelmark-server (pid 812), the
// service panelmark-server.service, has the device: ..."), the same words in
// every program. The remedy is the one that stops what holds it: the
// service, or a server started by hand (named by its pid and command line),
// or the editor.
std::string DescribeLockHolder(const std::optional<LockHolder>& holder);

// A named lock that at most one process holds. The operating system drops it
// when the holding process ends, however it ends; nothing is left on disk.
// While held, the lock answers who holds it (Holder()).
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
    // Who holds the lock named `name`; nullopt when nobody does. A holder
    // that does not answer within a second is named by its pid and the name
    // it was started as.
    static std::optional<LockHolder> Holder(const std::string& name = InstanceLockName);

  private:
    class Responder;
    std::string name_;
    int fd_ = -1;
    bool unavailable_ = false;
    std::unique_ptr<Responder> responder_;
};

// The group whose members may change the system's Panelmark configuration
// (it owns the configuration directory).
inline constexpr const char* AdministratorGroup = "panelmark";

// True when the process has administrator rights: it runs as root (effective
// uid 0) or with `group` among its effective or supplementary groups. A group
// that does not exist has no members.
bool IsAdministrator(const char* group = AdministratorGroup);
