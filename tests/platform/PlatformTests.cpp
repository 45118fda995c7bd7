/*
 * Exercises the platform layer against the real system: ini files in a temporary directory, a tick
 * counter set just short of its wrap, locks taken by forked processes, and identities taken on as
 * root. Profile directory, tick count, instance identity and user ids are process-wide state, so a
 * test that changes one puts another value back afterwards or makes the change in a child.
 * Children report through a pipe or their exit code and leave with _exit, which keeps them from
 * running on into the rest of the test program.
 */
#include "platform/CodePage.h"
#include "platform/DeviceAddress.h"
#include "platform/Instance.h"
#include "platform/Profile.h"
#include "platform/Tick.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Points the process-wide profile directory at a fresh temporary one for each test, so the bare
// file names passed to the profile functions and the paths from dir_.File() mean the same files.
class ProfileFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The old directory has to be read before it is replaced, since TearDown puts this value
        // back for whatever runs next.
        saved_ = ProfileDirectory();
        SetProfileDirectory(dir_.Path());
    }
    void TearDown() override { SetProfileDirectory(saved_); }

    TempDir dir_;
    std::string saved_;
};

TEST_F(ProfileFile, MissingFileSectionOrKeyGiveTheDefault)
{
    EXPECT_EQ(ReadProfileString("none.ini", "S", "K", "dflt"), "dflt");
    // K exists, but under another section, and S exists without K. A lookup that ignored section
    // boundaries would return 1 here instead of the default.
    TempDir::WriteFile(dir_.File("a.ini"), "[Other]\nK=1\n[S]\nJ=2\n");
    EXPECT_EQ(ReadProfileString("a.ini", "Missing", "K", "dflt"), "dflt");
    EXPECT_EQ(ReadProfileString("a.ini", "S", "K", "dflt"), "dflt");
    EXPECT_EQ(ReadProfileInt("a.ini", "S", "K", 7), 7);
}

TEST_F(ProfileFile, SectionAndKeyMatchWithoutRegardToCase)
{
    TempDir::WriteFile(dir_.File("a.ini"), "[ip address]\naddr=10.1.2.3\n");
    EXPECT_EQ(ReadProfileString("a.ini", "IP Address", "Addr", ""), "10.1.2.3");
    // Section and key are spelled in a third way, so the write has to find the existing line by
    // the same caseless match as the read. Otherwise the file would hold two addresses.
    ASSERT_TRUE(WriteProfileString("a.ini", "IP ADDRESS", "ADDR", "10.9.9.9"));
    const std::string text = TempDir::ReadFile(dir_.File("a.ini"));
    EXPECT_EQ(text.find("10.1.2.3"), std::string::npos) << text; // replaced, not added twice
    EXPECT_EQ(ReadProfileString("a.ini", "ip address", "addr", ""), "10.9.9.9");
}

TEST_F(ProfileFile, IntegersThatAreNotNumbersReadAsTheDefault)
{
    // Blanks around a number are accepted (B gives -3), but the value must be a number as a whole:
    // 12x gives the default 5, not 12. An empty value and one too large for a 32-bit int also give
    // the default. 5 is none of the valid values, so a fallback cannot pass for a parsed number.
    TempDir::WriteFile(dir_.File("a.ini"), "[S]\nA=42\nB= -3 \nC=abc\nD=12x\nE=\nF=99999999999\n");
    struct Case {
        const char* key;
        int expected;
    } cases[] = {{"A", 42}, {"B", -3}, {"C", 5}, {"D", 5}, {"E", 5}, {"F", 5}};
    for (const auto& c : cases)
        EXPECT_EQ(ReadProfileInt("a.ini", "S", c.key, 5), c.expected) << c.key;
}

TEST_F(ProfileFile, WritingCreatesWhatIsMissingAndKeepsEveryOtherLine)
{
    ASSERT_TRUE(WriteProfileInt("new.ini", "PM", "FontSize", 11));
    EXPECT_EQ(ReadProfileInt("new.ini", "PM", "FontSize", 0), 11);

    // The first write below changes a key that exists; the second needs a section that does not.
    // Comments, the other section and a value with a blank inside have to come through both.
    TempDir::WriteFile(dir_.File("b.ini"),
                       "; operator's note\n[First]\nx=1\n; keep me\ny=two words\n[PM]\nFontBold=0\n");
    ASSERT_TRUE(WriteProfileString("b.ini", "PM", "FontBold", "1"));
    ASSERT_TRUE(WriteProfileString("b.ini", "Third", "z", "3"));
    const std::string text = TempDir::ReadFile(dir_.File("b.ini"));
    EXPECT_NE(text.find("; operator's note"), std::string::npos) << text;
    EXPECT_NE(text.find("; keep me"), std::string::npos) << text;
    EXPECT_EQ(ReadProfileString("b.ini", "First", "x", ""), "1");
    EXPECT_EQ(ReadProfileString("b.ini", "First", "y", ""), "two words");
    EXPECT_EQ(ReadProfileInt("b.ini", "PM", "FontBold", 0), 1);
    EXPECT_EQ(ReadProfileInt("b.ini", "Third", "z", 0), 3);
}

TEST_F(ProfileFile, AWriteKeepsTheModeOfTheFileItReplaces)
{
    TempDir::WriteFile(dir_.File("shared.ini"), "[PM]\n");
    // Set explicitly because the umask usually strips the group's write bit when a file is
    // created. If a write put a new file in place without copying the mode, the group would lose
    // its access.
    ASSERT_EQ(chmod(dir_.File("shared.ini").c_str(), 0664), 0);
    ASSERT_TRUE(WriteProfileInt("shared.ini", "PM", "FontSize", 11));
    struct stat st = {};
    ASSERT_EQ(stat(dir_.File("shared.ini").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0664u);
}

TEST_F(ProfileFile, AFailedWriteNamesTheFileAndTheReason)
{
    // The write must fail for either kind of user. Mode 0500 stops an ordinary user from creating
    // files in the directory, but not root, who is sent to a path that cannot be created.
    if (geteuid() == 0)
        SetProfileDirectory("/proc/panelmark-cannot-exist"); // root passes permission checks; /proc refuses
    else
        ASSERT_EQ(chmod(dir_.Path().c_str(), 0500), 0);
    std::string error;
    EXPECT_FALSE(WriteProfileString("c.ini", "S", "K", "V", &error));
    EXPECT_NE(error.find("c.ini"), std::string::npos) << error;
    EXPECT_NE(error.find(": "), std::string::npos) << error;
    // Gives the owner write permission again, without which entries of the directory could not be
    // removed. The profile directory itself is put back by TearDown.
    chmod(dir_.Path().c_str(), 0700);
}

TEST_F(ProfileFile, DeviceAddressAndPortDefaults)
{
    // No ini file exists yet, so both values are the built-in defaults.
    EXPECT_EQ(ReadDeviceAddress(), "192.168.0.201");
    EXPECT_EQ(ReadDevicePort(), 21248);

    // The defaults apply key by key: an unusable port falls back to 21248 while the address from
    // the same section is still used.
    TempDir::WriteFile(dir_.File("itf_ip.ini"), "[IP Address]\nAddr=10.0.0.7\nPort=abc\n");
    EXPECT_EQ(ReadDeviceAddress(), "10.0.0.7");
    EXPECT_EQ(ReadDevicePort(), 21248);

    TempDir::WriteFile(dir_.File("itf_ip.ini"), "[IP Address]\nAddr=h\xC3\xA9\xE2\x82\xAC\nPort=5000\n");
    EXPECT_EQ(ReadDeviceAddress(), "h\xE9?"); // ANSI: é kept as one byte, € has no code
    EXPECT_EQ(ReadDevicePort(), 5000);
}

// ToAnsi turns UTF-8 into one byte per character, with the codes of Latin-1: the euro sign becomes
// a question mark although Windows-1252 has a code for it.
TEST(CodePage, CharactersAboveLatin1BecomeQuestionMarks)
{
    EXPECT_EQ(ToAnsi("In 1"), "In 1");
    EXPECT_EQ(ToAnsi("caf\xC3\xA9"), "caf\xE9");
    // One question mark stands for a whole character, be it three bytes (the euro sign) or four
    // (the emoji). The literal is split because a hex escape takes in all hex digits that follow,
    // so the 5 would otherwise become part of it.
    EXPECT_EQ(ToAnsi("\xE2\x82\xAC"
                     "5 \xF0\x9F\x8E\xA5"),
              "?5 ?");
    // A byte that cannot occur in UTF-8 is replaced as well, rather than dropped or passed
    // through.
    EXPECT_EQ(ToAnsi("bad\xFF"), "bad?");
    EXPECT_EQ(FromAnsi("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(FromAnsi(ToAnsi("\xC3\xBF\xC3\x80")), "\xC3\xBF\xC3\x80");
}

TEST(TickCounter, ElapsedTimeSurvivesTheWrap)
{
    // Starts the counter at 0xFFFFFFEB, 21 ticks before it wraps to 0, so the loop below ends
    // soon.
    SetTickCount(0xFFFFFFFFu - 20);
    const uint32_t start = TickCount();
    EXPECT_GE(start, 0xFFFFFFFFu - 25);
    while (TickCount() >= start) // until the counter wraps
        ;
    EXPECT_LT(TickCount(), 1000u);
    // After the wrap the current count is smaller than start, so the difference must be taken
    // modulo 2^32: from 0xFFFFFFEB to 3 it is 24 ticks. The upper bound catches a result that is
    // off by the wrap.
    EXPECT_GE(TicksSince(start), 1u);
    EXPECT_LT(TicksSince(start), 1000u);
    SetTickCount(0);
}

namespace
{
// A child process that takes the lock `name` (saying it is `program`, when
// given) and holds it until it is killed with the object (SIGKILL: a crash).
class LockInChild
{
  public:
    // Returns once the child has reported through the pipe whether it got the lock, so Holds() is
    // settled and the caller needs no sleep or retry.
    explicit LockInChild(const std::string& name, const std::string& program = "")
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // The fork copies the parent's identity, so a child that is to appear as another
            // program must replace it before it takes the lock.
            if (!program.empty())
                SetInstanceIdentity(program);
            InstanceLock inChild(name);
            const char ok = inChild.Acquire() ? 1 : 0;
            (void)!write(ready[1], &ok, 1);
            // Keeps inChild in scope, and with it the lock, until the signal arrives. The child
            // does not return from the constructor into the test.
            pause();
            _exit(0);
        }
        char ok = 0;
        // False as well when the fork failed, or when the child ran but was refused the lock;
        // callers assert Holds() before relying on it.
        holds_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
        close(ready[1]);
    }
    ~LockInChild()
    {
        if (pid_ > 0) {
            // SIGKILL cannot be caught, so no destructor in the child releases the lock. Waiting
            // for the child means it is really gone, and not just signalled, when the next check
            // runs.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Holds() const { return holds_; }
    pid_t Pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool holds_ = false;
};
} // namespace

TEST(InstanceLockTest, OneHolderAtATimeAndFreedWithTheProcess)
{
    // The pid in the name keeps test programs running at the same time from competing for one
    // lock.
    const std::string name = "Panelmark.test." + std::to_string(getpid());
    {
        InstanceLock first(name);
        ASSERT_TRUE(first.Acquire());
        // A second object in the same process is refused too, so exclusion is per object and not
        // per process. Unavailable() stays false, which tells a lock held by someone else apart
        // from one that cannot be used.
        InstanceLock second(name);
        EXPECT_FALSE(second.Acquire());
        EXPECT_FALSE(second.Unavailable());
        EXPECT_TRUE(InstanceLock::HeldElsewhere(name));

        // Another process sees it held too.
        const pid_t child = fork();
        if (child == 0) {
            InstanceLock inChild(name);
            // The exit code is 0 when the lock was refused, as it should be. _exit also skips the
            // destructor of the child's copy of first.
            _exit(inChild.Acquire() ? 1 : 0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_FALSE(InstanceLock::HeldElsewhere(name));

    // A holder that crashes leaves the lock free.
    {
        LockInChild child(name);
        ASSERT_TRUE(child.Holds());
        EXPECT_TRUE(InstanceLock::HeldElsewhere(name));
    }
    InstanceLock after(name);
    EXPECT_TRUE(after.Acquire());
}

// The holder answers who it is; the pid is the kernel's; nobody once it let
// go. A holder in another process is asked across it.
TEST(InstanceLockTest, TheHolderSaysWhoItIs)
{
    const std::string name = "Panelmark.test.holder." + std::to_string(getpid());
    EXPECT_FALSE(InstanceLock::Holder(name));
    SetInstanceIdentity(ServerProgram, "http://127.0.0.1:8021/");
    {
        InstanceLock held(name);
        ASSERT_TRUE(held.Acquire());
        const std::optional<LockHolder> holder = InstanceLock::Holder(name);
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->program, ServerProgram);
        EXPECT_EQ(holder->pid, getpid());
        EXPECT_EQ(holder->page, "http://127.0.0.1:8021/");
    }
    EXPECT_FALSE(InstanceLock::Holder(name));

    // The child is forked while the identity is still the server's with its page. It names only a
    // program, and the empty page expected below shows that this clears the inherited page too.
    LockInChild child(name, ToolProgram);
    ASSERT_TRUE(child.Holds());
    const std::optional<LockHolder> holder = InstanceLock::Holder(name);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->program, ToolProgram);
    EXPECT_EQ(holder->pid, child.Pid());
    EXPECT_EQ(holder->page, "");
    // How it was started, from the kernel: by the test, so by hand, with the
    // test program's command line (the child is a fork of it).
    EXPECT_TRUE(holder->started);
    EXPECT_EQ(holder->service, "");
    // Only the beginning is compared, since the test program may have been started with arguments.
    // The name goes through CommandLineText so that it is quoted the same way as the holder's
    // command.
    EXPECT_EQ(holder->command.rfind(CommandLineText({program_invocation_name}), 0), 0u) << holder->command;
    // Drops the server's identity, which later tests in this process would otherwise announce with
    // their locks.
    SetInstanceIdentity(program_invocation_short_name);
}

// The same facts and remedy in every program, by holder.
TEST(InstanceLockTest, TheHolderNamedWithTheRemedy)
{
    // The remedy follows what is known of the holder. A service is stopped through systemctl, with
    // sudo or with --user; a server started by hand is stopped with Ctrl-C or kill. An empty page
    // leaves out its clause, and a holder without name and pid gets no kill command. No holder at
    // all means the lock was released between the refusal and the question.
    const struct {
        std::optional<LockHolder> holder;
        std::string text;
    } cases[] = {
        {LockHolder{ServerProgram, 812, "http://127.0.0.1:8021/", "", true, "panelmark-server.service"},
         "panelmark-server (pid 812), the service panelmark-server.service, has the device; its page is "
         "http://127.0.0.1:8021/ (edit the labels there). To use the device here, stop the service: sudo systemctl "
         "stop panelmark-server"},
        {LockHolder{ServerProgram, 812, "", "", true, "panelmark-server.service", true},
         "panelmark-server (pid 812), the service panelmark-server.service, has the device. To use the device here, "
         "stop the service: systemctl --user stop panelmark-server"},
        {LockHolder{ServerProgram, 812, "http://127.0.0.1:8021/", "", true, "", false,
                    "panelmark-server --device 127.0.0.2 --listen 127.0.0.1:8021"},
         "panelmark-server (pid 812), started by hand (panelmark-server --device 127.0.0.2 --listen 127.0.0.1:8021), "
         "has the device; its page is http://127.0.0.1:8021/ (edit the labels there). To use the device here, stop "
         "it where it runs (Ctrl-C), or: kill 812"},
        // Nothing known of how it started (its /proc hidden): both remedies.
        {LockHolder{ServerProgram, 812, "http://127.0.0.1:8021/"},
         "panelmark-server (pid 812) has the device; its page is http://127.0.0.1:8021/ (edit the labels there). To "
         "use the device here, stop it: sudo systemctl stop panelmark-server when it runs as the service, else kill "
         "812"},
        {LockHolder{ToolProgram, 77, ""},
         "panelmark-cli (pid 77) has the device. Wait for it to end, or stop it: kill 77"},
        {LockHolder{EditorProgram, 5, ""},
         "the editor (panelmark, pid 5) has the device. Close its window, or stop it: kill 5"},
        {LockHolder{"python3", 9, ""},
         "python3 (pid 9) holds the lock that lets one Panelmark program at a time use the device; "
         "stop it: kill 9"},
        {LockHolder{"", 0, ""}, "a program holds the lock that lets one Panelmark program at a time use the device"},
        {std::nullopt, "another Panelmark program had the device a moment ago and has let it go; try again"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DescribeLockHolder(c.holder), c.text);
}

// Which service a process runs as, from its control group: only one of
// Panelmark's is named (a shell inside a CI runner's service is not one).
TEST(InstanceLockTest, TheServiceOfAHolderComesFromItsControlGroup)
{
    const struct {
        const char* cgroup;
        const char* service;
        bool user;
    } cases[] = {
        {"0::/system.slice/panelmark-server.service\n", "panelmark-server.service", false},
        {"12:pids:/system.slice/panelmark-server.service\n1:name=systemd:/system.slice/panelmark-server.service\n",
         "panelmark-server.service", false},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/panelmark-server.service\n",
         "panelmark-server.service", true},
        {"0::/user.slice/user-1000.slice/session-3.scope\n", "", false},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.gnome.Terminal.slice/vte-spawn-1.scope\n",
         "", false},
        {"0::/system.slice/actions.runner.service\n", "", false},
        {"0::/\n", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so the check fails unless the function
        // sets it, also when it finds no service.
        bool user = !c.user;
        EXPECT_EQ(PanelmarkServiceOf(c.cgroup, user), c.service) << c.cgroup;
        EXPECT_EQ(user, c.user) << c.cgroup;
    }
    // Only words that need it are quoted. An apostrophe cannot stand inside single quotes, so the
    // quotes are closed, an escaped one is added, and they are opened again.
    EXPECT_EQ(CommandLineText({"panelmark-server", "--config-dir", "/srv/my labels", "--device", "it's"}),
              "panelmark-server --config-dir '/srv/my labels' --device 'it'\\''s'");
    // The limit counts the text kept, without the dots: 300 characters become 20 and then "...".
    EXPECT_EQ(CommandLineText({std::string(300, 'x')}, 20), std::string(20, 'x') + "...");
}

// Who counts as an administrator, asked in a child process that takes each
// identity in turn. The group "daemon", which every system has, stands in for
// the administrators' group.
TEST(Administrator, RootAndMembersOfTheGroupOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to take other identities";
    const ::group* daemon = getgrnam("daemon");
    ASSERT_NE(daemon, nullptr);
    // Copied out at once, because getgrnam returns storage that a later lookup may overwrite.
    const gid_t member = daemon->gr_gid;
    const gid_t other = 65534;
    // The supplementary case puts the wanted group second, so looking at the first entry alone is
    // not enough. The last case has the member's gid but asks for an unknown group name, which
    // must answer no.
    const struct {
        const char* who;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        const char* group;
        bool administrator;
    } cases[] = {
        {"root, in no group", 0, other, {}, "daemon", true},
        {"a member by its effective group", 65534, member, {}, "daemon", true},
        {"a member by a supplementary group", 65534, other, {100, member}, "daemon", true},
        {"a user outside the group", 65534, other, {100}, "daemon", false},
        {"a member of a group that does not exist", 65534, other, {member}, "no-such-group.pm", false},
    };
    for (const auto& c : cases) {
        const pid_t child = fork();
        if (child == 0) {
            // The user id goes last: once the effective user is no longer root, the process may
            // not set its groups. Only effective ids change, so the answer has to come from them
            // and not from the real ones.
            if (setgroups(c.groups.size(), c.groups.data()) != 0 || setegid(c.gid) != 0 || seteuid(c.uid) != 0)
                _exit(2);
            // 1 and 0 carry the answer; 2 is kept for a failed change of identity, so that it is
            // not read as "not an administrator".
            _exit(IsAdministrator(c.group) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << c.who << ": could not take the identity";
        EXPECT_EQ(WEXITSTATUS(status) == 1, c.administrator) << c.who;
    }
}
