/*
 * Checks the parsing of what Linux gives as text under /proc and in its cgroup folders, and the
 * arithmetic that turns it into room for more threads. The first tests hand single lines and
 * numbers straight to the parsers. The CgroupTree cases then write a small imitation of /proc and
 * the cgroup mounts below a temporary root and have cgroup_pids_room walk it, which brings the
 * line, mount and folder parsing together. The last tests run each_line over real files, since a
 * line cut at the buffer's end must not be taken for two.
 */
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "cgroup_pids.hpp"
#include "line_reader.hpp"
#include "proc_text.hpp"

namespace {

// Held in 64 bits because 4 * GIB is 2^32, which 32-bit arithmetic would wrap to 0.
constexpr std::uint64_t GIB = std::uint64_t{1} << 30;

// Text that is no number gives nullopt, which stays distinct from both 0 and UNLIMITED. left_of
// stops at 0 when more is used than the limit allows (10 less 30), and leaves UNLIMITED as it is
// instead of taking 30 off it.
TEST(ProcText, LimitValues) {
    EXPECT_EQ(limit_value("max"), UNLIMITED);  // a cgroup without a limit
    EXPECT_EQ(limit_value("4194304"), 4194304u);
    EXPECT_EQ(limit_value("  32768 "), 32768u);
    EXPECT_EQ(limit_value(""), std::nullopt);    // an empty file
    EXPECT_EQ(limit_value("-1"), std::nullopt);  // never wrapped round to a huge limit
    EXPECT_EQ(left_of(10, 3), 7u);
    EXPECT_EQ(left_of(10, 30), 0u);
    EXPECT_EQ(left_of(UNLIMITED, 30), UNLIMITED);
}

// The number wanted is the one after the slash, all threads of the system; the one before it
// counts those that can run now. A slash with no number behind it must give nullopt, not 0 and not
// the 5 of the next field.
TEST(ProcText, LoadavgThreads) {
    EXPECT_EQ(loadavg_threads("0.52 0.58 0.59 2/1234 56789"), 1234u);
    EXPECT_EQ(loadavg_threads("0.00 0.01 0.05 1/98765 4"), 98765u);
    EXPECT_EQ(loadavg_threads("no such field"), std::nullopt);
    EXPECT_EQ(loadavg_threads("0.1 0.1 0.1 2/ 5"), std::nullopt);
}

// The bounds are compared just for lines that parse, so the refused ones carry zeros as fillers.
struct MappingCase {
    const char* what;
    const char* line;
    std::uint64_t from, to;
    bool parses;
    bool stack;
};

TEST(ProcText, MapsLines) {
    MappingCase const cases[] = {
        {"program", "55d0c0000000-55d0c0021000 r--p 00000000 08:01 1234   /usr/bin/parsum64", 0x55d0c0000000,
         0x55d0c0021000, true, false},
        {"stack", "7ffd4a1f0000-7ffd4a212000 rw-p 00000000 00:00 0                          [stack]",
         0x7ffd4a1f0000, 0x7ffd4a212000, true, true},
        {"i386", "f7f00000-f7f21000 rw-p 00000000 00:00 0", 0xf7f00000, 0xf7f21000, true, false},
        {"no range", "garbage", 0, 0, false, false},
        {"no end", "1000- r--p", 0, 0, false, false},
        {"end before start", "2000-1000 r--p 00000000 00:00 0", 0, 0, false, false},
        {"the tail of a long line", "pppppppppppppppp/very/long/path", 0, 0, false, false},
    };
    for (MappingCase const& c : cases) {
        // Starts from bounds that no case expects, so a parser that returns true without setting
        // from and to fails the comparisons below.
        mapping m{1, 2, false};
        ASSERT_EQ(parse_mapping(c.line, &m), c.parses) << c.what;
        if (!c.parses) continue;
        EXPECT_EQ(m.from, c.from) << c.what;
        EXPECT_EQ(m.to, c.to) << c.what;
        EXPECT_EQ(m.stack, c.stack) << c.what;
    }
}

// The middle field is a comma-separated list in which pids has to be matched as a whole name: it
// counts in cpu,pids,memory, wherever it stands, but not as the start of pidsx. The version tells
// the caller which kind of mount to look for next, 2 for the unified hierarchy and 1 for a
// hierarchy of named controllers.
TEST(ProcText, CgroupLines) {
    struct {
        const char* line;
        const char* path;  // null for a line without the pids controller's cgroup
        int version;
    } const cases[] = {
        {"0::/user.slice/user-1000.slice/session-2.scope", "/user.slice/user-1000.slice/session-2.scope", 2},
        {"0::/", "/", 2},
        {"4:pids:/system.slice/docker-abc.scope", "/system.slice/docker-abc.scope", 1},
        {"7:cpu,pids,memory:/a/b", "/a/b", 1},
        {"9:memory,pids:/a", "/a", 1},
        {"3:cpu,cpuacct:/a", nullptr, 0},
        {"5:pidsx:/a", nullptr, 0},
        {"1:name=systemd:/user.slice", nullptr, 0},
        {"2::/a", nullptr, 0},  // only hierarchy 0 is the unified one
        {"garbage", nullptr, 0},
    };
    for (auto const& c : cases) {
        int version = 0;
        char const* const path = cgroup_pids_path(c.line, &version);
        // A line without a pids cgroup ends its check here, as there is no path to compare and the
        // version carries no meaning.
        if (c.path == nullptr) {
            EXPECT_EQ(path, nullptr) << c.line;
            continue;
        }
        ASSERT_NE(path, nullptr) << c.line;
        EXPECT_STREQ(path, c.path) << c.line;
        EXPECT_EQ(version, c.version) << c.line;
    }
}

// The optional fields such as shared:4 vary in number, so the file system type has to be found
// from the lone dash that ends them, not by counting fields. For version 1 the controllers stand
// in the last field, where pids again has to be a whole name. root is the cgroup that the mount
// shows at its top, and point is where it is mounted.
TEST(ProcText, CgroupMounts) {
    struct {
        const char* line;
        int version;  // 0 for a line that mounts no hierarchy the pids limits are read from
        const char* root;
        const char* point;
    } const cases[] = {
        {"30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
         "rw,nsdelegate",
         2, "/", "/sys/fs/cgroup"},
        // Hybrid: version 2 beside version 1's controllers.
        {"31 30 0:27 / /sys/fs/cgroup/unified rw,nosuid shared:5 - cgroup2 cgroup2 rw", 2, "/",
         "/sys/fs/cgroup/unified"},
        {"36 30 0:31 / /sys/fs/cgroup/pids rw,nosuid shared:15 - cgroup cgroup rw,pids", 1, "/",
         "/sys/fs/cgroup/pids"},
        {"37 30 0:32 / /sys/fs/cgroup/cpu,pids rw shared:16 - cgroup cgroup rw,cpu,pids", 1, "/",
         "/sys/fs/cgroup/cpu,pids"},
        // A container's view: the mount shows its own cgroup as the root; no optional field.
        {"1200 1100 0:26 /docker/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw", 2, "/docker/abc",
         "/sys/fs/cgroup"},
        // A space in a mount point is \040.
        {"40 30 0:33 / /mnt/my\\040cgroups rw - cgroup2 cgroup2 rw", 2, "/", "/mnt/my cgroups"},
        {"38 30 0:34 / /sys/fs/cgroup/cpu rw shared:17 - cgroup cgroup rw,cpu,cpuacct", 0, nullptr, nullptr},
        {"38 30 0:34 / /sys/fs/cgroup/pidsx rw - cgroup cgroup rw,pidsx", 0, nullptr, nullptr},
        {"22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda rw", 0, nullptr, nullptr},
        {"garbage", 0, nullptr, nullptr},
    };
    for (auto const& c : cases) {
        // Set anew for each line, so nothing from an earlier line can make a later one pass.
        cgroup_mount m{};
        ASSERT_EQ(parse_cgroup_mount(c.line, &m), c.version != 0) << c.line;
        if (c.version == 0) continue;
        EXPECT_EQ(m.version, c.version) << c.line;
        EXPECT_STREQ(m.root, c.root) << c.line;
        EXPECT_STREQ(m.point, c.point) << c.line;
    }
}

// The folder is the mount point followed by what is left of the cgroup's path once the mount's
// root is taken off: /docker/abc/sub under root /docker/abc becomes /sys/fs/cgroup/sub. With
// nothing left it is the mount point itself, without a slash at the end.
TEST(ProcText, CgroupFolders) {
    cgroup_mount const whole{2, "/", "/sys/fs/cgroup"};
    cgroup_mount const container{2, "/docker/abc", "/sys/fs/cgroup"};
    char folder[64];
    ASSERT_TRUE(cgroup_folder(whole, "/a/b", folder, sizeof folder));
    EXPECT_STREQ(folder, "/sys/fs/cgroup/a/b");
    ASSERT_TRUE(cgroup_folder(whole, "/", folder, sizeof folder));
    EXPECT_STREQ(folder, "/sys/fs/cgroup");
    ASSERT_TRUE(cgroup_folder(container, "/docker/abc/sub", folder, sizeof folder));
    EXPECT_STREQ(folder, "/sys/fs/cgroup/sub");
    ASSERT_TRUE(cgroup_folder(container, "/docker/abc", folder, sizeof folder));
    EXPECT_STREQ(folder, "/sys/fs/cgroup");
    EXPECT_FALSE(cgroup_folder(container, "/docker", folder, sizeof folder));  // above the mount's root
    // The root has to match up to the end of a path component: /docker/abc is a prefix of the
    // string /docker/abcd, yet that is a sibling cgroup which this mount does not show.
    EXPECT_FALSE(cgroup_folder(container, "/docker/abcd", folder, sizeof folder));
    // The joined path needs 67 characters and its terminator, more than the 40 bytes given. A
    // shortened path would name another folder, so the answer has to be false.
    EXPECT_FALSE(cgroup_folder(whole, "/a/very/long/path/that/does/not/fit/in/the/room/given", folder, 40));
}

TEST(ProcText, CgroupAncestorsUpToTheRoot) {
    // A writable array, because cgroup_parent shortens the path in place; seen therefore takes a
    // copy at every step. The root is handed on as a last stop before the function returns false,
    // so a walk that loops on it visits the root as well and then ends.
    char path[] = "/user.slice/user-1000.slice/session-2.scope";
    std::vector<std::string> seen{path};
    while (cgroup_parent(path)) seen.emplace_back(path);
    EXPECT_EQ(seen, (std::vector<std::string>{"/user.slice/user-1000.slice/session-2.scope",
                                              "/user.slice/user-1000.slice", "/user.slice", "/"}));
    char root[] = "/";
    EXPECT_FALSE(cgroup_parent(root));
}

// The label is matched together with its colon, which keeps Uid: from matching Uidx:, and the
// first number after it is taken. The base comes from the caller because capability masks are
// written in hexadecimal without a 0x. A label with no number gives nullopt, so it cannot be
// mistaken for uid 0 or an empty mask.
TEST(ProcText, StatusLines) {
    EXPECT_EQ(status_value("Uid:\t1000\t1001\t1002\t1003", "Uid:", 10), 1000u);  // the real uid
    EXPECT_EQ(status_value("Threads:\t17", "Threads:", 10), 17u);
    EXPECT_EQ(status_value("CapEff:\t000001ffffffffff", "CapEff:", 16), 0x1ffffffffffu);
    EXPECT_EQ(status_value("CapEff:\t0000000000000000", "CapEff:", 16), 0u);
    EXPECT_EQ(status_value("Tgid:\t5", "Uid:", 10), std::nullopt);
    EXPECT_EQ(status_value("Uid:", "Uid:", 10), std::nullopt);
    EXPECT_EQ(status_value("Uidx:\t5", "Uid:", 10), std::nullopt);
}

// Either of the bits 21 and 24 is enough by itself. Bit 23 lies between them and must not count,
// which catches a mask that is off by a bit or tests a range.
TEST(ProcText, WhoPassesTheProcessLimit) {
    EXPECT_TRUE(capabilities_pass_nproc(0x1ffffffffff));            // root's full set
    EXPECT_TRUE(capabilities_pass_nproc(std::uint64_t{1} << 21));   // CAP_SYS_ADMIN
    EXPECT_TRUE(capabilities_pass_nproc(std::uint64_t{1} << 24));   // CAP_SYS_RESOURCE
    EXPECT_FALSE(capabilities_pass_nproc(std::uint64_t{1} << 23));  // CAP_SYS_NICE
    EXPECT_FALSE(capabilities_pass_nproc(0));
}

// room is what the process limit still allows: the limit less the tasks, no lower than 0, or
// UNLIMITED where the limit does not bind or cannot be judged.
struct NprocCase {
    const char* what;
    std::uint64_t limit;
    bool initial_namespace;
    std::uint64_t uid;
    std::uint64_t capabilities;
    std::uint64_t tasks;
    std::uint64_t room;
};

PRINT_CASE_AS_WHAT(NprocCase)

class NprocRoom : public testing::TestWithParam<NprocCase> {};

// An ordinary user with limit 20 and 14 tasks has 6 left. Uid 0 or a passing capability lifts the
// limit in the initial namespace; outside it the result is UNLIMITED whatever the other values
// are, so that a limit which cannot be judged does not refuse a team.
TEST_P(NprocRoom, FollowsTheKernelsRule) {
    NprocCase const c = GetParam();
    EXPECT_EQ(nproc_room(c.limit, c.initial_namespace, c.uid, c.capabilities, c.tasks), c.room);
}

// The two capabilities differ by one bit, so that the case with SYS_NICE shows that holding some
// capability is not enough.
constexpr std::uint64_t SYS_NICE = std::uint64_t{1} << 23;
constexpr std::uint64_t SYS_RESOURCE = std::uint64_t{1} << 24;

INSTANTIATE_TEST_SUITE_P(
    ProcText, NprocRoom,
    testing::Values(
        NprocCase{"a user of the initial namespace", 20, true, 1000, 0, 14, 6},
        NprocCase{"its tasks beyond the limit", 20, true, 1000, 0, 25, 0},
        NprocCase{"no limit", UNLIMITED, true, 1000, 0, 25, UNLIMITED},
        NprocCase{"the kernel's root", 20, true, 0, 0, 500, UNLIMITED},
        NprocCase{"CAP_SYS_RESOURCE in the initial namespace", 20, true, 1000, SYS_RESOURCE, 500, UNLIMITED},
        NprocCase{"another capability", 20, true, 1000, SYS_NICE, 14, 6},
        // Another user namespace: whether the user is the kernel's root there
        // (unshare -r by root), which tasks count (those of the namespace),
        // and the limits of the namespaces above cannot be read from inside.
        NprocCase{"root of a user namespace", 20, false, 0, 0, 500, UNLIMITED},
        NprocCase{"an unmapped user of a user namespace", 150, false, 65534, 0, 400, UNLIMITED},
        NprocCase{"a capability of a child namespace only", 5, false, 1000, SYS_RESOURCE, 0, UNLIMITED}),
    case_name<NprocCase>);

// The first 300 numbers are taken off the limit, 32768 - 300 = 32468, and a limit below 300 gives
// 0 instead of wrapping. The address space of a 32-bit program depends on the kernel's machine
// name: 4 GiB under a 64-bit kernel, 3 GiB under i686 or where the personality flag asks for it.
TEST(ProcText, UsablePidsAndAddressSpace) {
    EXPECT_EQ(usable_pids(32768), 32468u);  // 300 to 32767
    EXPECT_EQ(usable_pids(4194304), 4194004u);
    EXPECT_EQ(usable_pids(100), 0u);
    EXPECT_EQ(usable_pids(UNLIMITED), UNLIMITED);
    EXPECT_EQ(address_space_32_bit("x86_64", false), 4 * GIB);
    EXPECT_EQ(address_space_32_bit("x86_64", true), 3 * GIB);  // setarch -3 (ADDR_LIMIT_3GB)
    EXPECT_EQ(address_space_32_bit("aarch64", false), 4 * GIB);
    EXPECT_EQ(address_space_32_bit("i686", false), 3 * GIB);
    EXPECT_EQ(address_space_32_bit("", false), 3 * GIB);
}

// --- the pids limits of the cgroups, over fixture trees ---

struct PidsFile {
    const char* folder;  // below the tree's root
    const char* most;    // pids.max
    int current;         // pids.current
};

// One imitation system and the answer expected from it. The text members are plain pointers, so
// whatever they point to has to outlive the registered cases.
struct CgroupTreeCase {
    const char* what;
    const char* cgroup;     // /proc/self/cgroup
    const char* mountinfo;  // /proc/self/mountinfo
    // A folder may be listed that the code must not read; its low limit would then change the
    // result and show the mistake.
    std::vector<PidsFile> pids;
    std::uint64_t left;
    const char* binding;  // the cgroup named; "" where none limits
};

PRINT_CASE_AS_WHAT(CgroupTreeCase)

// A folder of its own under the test's temporary folder, removed afterwards,
// with the files a tree of cgroups gives.
class CgroupTree : public testing::TestWithParam<CgroupTreeCase> {
  protected:
    // The process id in the name keeps test processes that run side by side out of each other's
    // trees. Clearing the folder first removes what an earlier process with the same id may have
    // left behind, whose files would otherwise count as cgroups of this case.
    void SetUp() override {
        root_ = testing::TempDir() + "parsum-cgroups-" + std::to_string(getpid());
        std::filesystem::remove_all(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    // Paths begin with a slash and are appended to root_ as text; joining them with the path
    // operator would drop root_ and reach the real /proc. The parent folders come first because
    // ofstream does not create them, and the temporary stream is closed at the end of its
    // statement, so the text is in the file before it is read.
    void file(std::string const& path, std::string const& text) {
        std::filesystem::create_directories(std::filesystem::path(root_ + path).parent_path());
        std::ofstream(root_ + path) << text;
    }
    std::string root_;
};

// Everything is written before cgroup_pids_room is called, with root_ standing in for the system's
// root directory. Both the room and the cgroup it comes from are compared, since two cgroups could
// leave the same room.
TEST_P(CgroupTree, TheTightestLimitOfEveryCgroupAbove) {
    CgroupTreeCase const& c = GetParam();
    file("/proc/self/cgroup", c.cgroup);
    file("/proc/self/mountinfo", c.mountinfo);
    for (PidsFile const& p : c.pids) {
        file(std::string(p.folder) + "/pids.max", std::string(p.most) + "\n");
        file(std::string(p.folder) + "/pids.current", std::to_string(p.current) + "\n");
    }
    cgroup_room const r = cgroup_pids_room(root_.c_str());
    EXPECT_EQ(r.left, c.left);
    EXPECT_STREQ(r.cgroup, c.binding);
}

// A container's cgroup whose path is longer than 255 characters; the
// refusal names its first 191.
std::string const LONG_CONTAINER = "/docker/" + std::string(300, 'c');
// Built from LONG_CONTAINER, so it has to stay below it: objects at namespace scope are
// initialised in the order of their definitions. These strings are named constants, not
// temporaries, because the cases keep the pointers from c_str().
std::string const LONG_CGROUP_FILE = "0::" + LONG_CONTAINER + "/sub\n";
std::string const LONG_MOUNTINFO =
    "1200 1100 0:26 " + LONG_CONTAINER + " /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n";
// The name is cut but the lookup is not: the folder is still found through the full path of 308
// characters, and just the name handed back is shortened.
std::string const LONG_NAMED = LONG_CONTAINER.substr(0, LONGEST_CGROUP_NAMED);

// The answer is the smallest room on the way up, not the smallest limit. In the first case the
// session has none, the user's slice leaves 100 - 40 = 60 and user.slice 50 - 45 = 5, so 5 and
// /user.slice come back. The hybrid case leaves 12 - 2 = 10; reading the unified folder too would
// give 1 - 1 = 0. A container's binding cgroup is named by its path in the hierarchy, /docker/abc,
// not by the folder it was read from.
INSTANTIATE_TEST_SUITE_P(
    ProcText, CgroupTree,
    testing::Values(
        // Above the first limit, a tighter one.
        CgroupTreeCase{"version 2, an ancestor tighter",
                       "0::/user.slice/user-1000.slice/session-2.scope\n",
                       "22 1 8:1 / / rw - ext4 /dev/vda rw\n"
                       "30 25 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
                       {{"/sys/fs/cgroup/user.slice/user-1000.slice/session-2.scope", "max", 3},
                        {"/sys/fs/cgroup/user.slice/user-1000.slice", "100", 40},
                        {"/sys/fs/cgroup/user.slice", "50", 45}},
                       5,
                       "/user.slice"},
        CgroupTreeCase{"version 1 co-mounted with another controller",
                       "5:cpu,pids:/a/b\n3:memory:/a/b\n0::/a/b\n",
                       "37 30 0:32 / /sys/fs/cgroup/cpu,pids rw shared:16 - cgroup cgroup rw,cpu,pids\n"
                       "38 30 0:33 / /sys/fs/cgroup/memory rw shared:17 - cgroup cgroup rw,memory\n",
                       {{"/sys/fs/cgroup/cpu,pids/a/b", "30", 10}, {"/sys/fs/cgroup/cpu,pids/a", "15", 10}},
                       5,
                       "/a"},
        // The unified hierarchy's pids.max is not the pids controller's.
        CgroupTreeCase{
            "hybrid takes version 1's pids",
            "0::/user.slice/x\n4:pids:/user.slice/x\n1:name=systemd:/user.slice/x\n",
            "31 30 0:27 / /sys/fs/cgroup/unified rw,nosuid shared:5 - cgroup2 cgroup2 rw\n"
            "36 30 0:31 / /sys/fs/cgroup/pids rw,nosuid shared:15 - cgroup cgroup rw,pids\n",
            {{"/sys/fs/cgroup/pids/user.slice/x", "12", 2}, {"/sys/fs/cgroup/unified/user.slice/x", "1", 1}},
            10,
            "/user.slice/x"},
        CgroupTreeCase{"a container's view stops at its mount's root",
                       "0::/docker/abc/sub\n",
                       "1200 1100 0:26 /docker/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw\n",
                       {{"/sys/fs/cgroup/sub", "max", 2}, {"/sys/fs/cgroup", "20", 4}},
                       16,
                       "/docker/abc"},
        // A subtree bind-mounted before the whole hierarchy: the whole one
        // shows the limits above the subtree's root.
        CgroupTreeCase{"the hierarchy mounted twice, a subtree first",
                       "0::/a/b/c\n",
                       "40 30 0:26 /a/b /mnt/sub rw - cgroup2 cgroup2 rw\n"
                       "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                       {{"/mnt/sub/c", "max", 3},
                        {"/mnt/sub", "100", 10},
                        {"/sys/fs/cgroup/a/b/c", "max", 3},
                        {"/sys/fs/cgroup/a/b", "100", 10},
                        {"/sys/fs/cgroup/a", "20", 15}},
                       5,
                       "/a"},
        // A mount of another cgroup, which does not show this one, is passed by.
        CgroupTreeCase{"a mount that does not show the cgroup",
                       "0::/a/b\n",
                       "40 30 0:26 /x /mnt/x rw - cgroup2 cgroup2 rw\n"
                       "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                       {{"/mnt/x/b", "1", 0}, {"/sys/fs/cgroup/a/b", "30", 10}},
                       20,
                       "/a/b"},
        CgroupTreeCase{"a container's root longer than 255 characters",
                       LONG_CGROUP_FILE.c_str(),
                       LONG_MOUNTINFO.c_str(),
                       {{"/sys/fs/cgroup/sub", "max", 2}, {"/sys/fs/cgroup", "20", 4}},
                       16,
                       LONG_NAMED.c_str()},
        CgroupTreeCase{"no limit anywhere",
                       "0::/a\n",
                       "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                       {{"/sys/fs/cgroup/a", "max", 2}},
                       UNLIMITED,
                       ""},
        CgroupTreeCase{"no hierarchy mounted", "0::/a\n", "", {{"/sys/fs/cgroup/a", "5", 2}}, UNLIMITED, ""}),
    case_name<CgroupTreeCase>);

// --- the line reader, over files ---

// Every file a test writes, in the test's temporary folder, removed afterwards.
class LineReader : public testing::Test {
  protected:
    void TearDown() override {
        for (std::string const& path : paths_) unlink(path.c_str());
    }
    // Returns a reference into paths_, which the next call may invalidate when the vector grows,
    // so it has to be used before another file is made.
    std::string const& file_of(std::string const& text) {
        std::string name = testing::TempDir() + "parsum-lines-XXXXXX";
        // mkstemp writes the unique name over the six X in place and creates the file, which is
        // why name is not const. The descriptor is not needed, as the stream below opens the file
        // again by its name.
        int const fd = mkstemp(name.data());
        EXPECT_GE(fd, 0);
        close(fd);
        paths_.push_back(name);
        std::ofstream(name, std::ios::binary) << text;
        return paths_.back();
    }
    // Copies each line with its flag, so that a whole file can be compared at once after the
    // reading has ended.
    std::vector<std::pair<std::string, bool>> lines_of(std::string const& text) {
        std::vector<std::pair<std::string, bool>> lines;
        EXPECT_TRUE(each_line(file_of(text).c_str(),
                              [&](char const* line, bool whole) { lines.emplace_back(line, whole); }));
        return lines;
    }

  private:
    // GoogleTest makes a new fixture object for each test, so this holds the files of one test
    // alone.
    std::vector<std::string> paths_;
};

using Lines = std::vector<std::pair<std::string, bool>>;

// An empty line is handed on like the others, but a newline at the end of the file does not start
// one more. A last line without its newline still counts as whole, and an empty file has no lines.
TEST_F(LineReader, HandsOnEveryLineTheLastWithoutItsNewlineToo) {
    EXPECT_EQ(lines_of("one\ntwo\n\nlast"),
              (Lines{{"one", true}, {"two", true}, {"", true}, {"last", true}}));
    EXPECT_EQ(lines_of(""), Lines{});
}

// The flag turns at exactly one character: LONGEST_WHOLE_LINE characters are whole, one more is a
// head with false. The longer line is over three times that length, so the rest of it has to be
// skipped across several buffers; it stands both before another line and at the end of the file
// without a newline.
TEST_F(LineReader, ALineLongerThanTheBufferIsHandedOnOnceAsItsHead) {
    std::string const longest(LONGEST_WHOLE_LINE, 'a');
    std::string const longer(3 * LONGEST_WHOLE_LINE + 17, 'b');
    EXPECT_EQ(lines_of(longest + "\nafter\n"), (Lines{{longest, true}, {"after", true}}));
    EXPECT_EQ(lines_of("before\n" + longer + "\nafter\n" + longer),
              (Lines{{"before", true},
                     {longer.substr(0, LONGEST_WHOLE_LINE), false},
                     {"after", true},
                     {longer.substr(0, LONGEST_WHOLE_LINE), false}}));
    EXPECT_EQ(lines_of(longest + "b\n"), (Lines{{longest, false}}));
}

// The range stands at the front of the line, so the head is enough to read it and the flag can be
// ignored. The sums are 0x2000 for the first mapping and 0x1000 for the second, 0x3000 together; a
// tail taken for a mapping would raise the count or spoil the sum.
TEST_F(LineReader, AMappingWithALongPathCountsOnceAndWhole) {
    // Before, the tail of such a line was read as a mapping of its own; a
    // path of hex digits and a dash then made its end lie before its start.
    std::string const path = "/" + std::string(5000, 'a') + "-" + std::string(40, 'b');
    std::uint64_t mappings = 0;
    std::uint64_t bytes = 0;
    each_line(
        file_of("1000-3000 r--p 00000000 00:00 0 " + path + "\n7000-8000 rw-p 00000000 00:00 0 [stack]\n")
            .c_str(),
        [&](char const* line, bool) {
            mapping m{};
            if (!parse_mapping(line, &m)) return;
            mappings += 1;
            bytes += m.to - m.from;
        });
    EXPECT_EQ(mappings, 2u);
    EXPECT_EQ(bytes, 0x3000u);
}

// The false result sets a file that cannot be opened apart from an empty one, which gives true and
// no lines.
TEST_F(LineReader, AMissingFileIsSaid) {
    EXPECT_FALSE(each_line("/nonexistent/parsum", [](char const*, bool) {}));
}

}  // namespace
