#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"
#include "team_runs.hpp"

// The team bound under limits that other tasks than the program's count
// against: a user's processes, a cgroup's pids, a PID namespace's ids, the
// system's memory mappings. Each test makes the limit of its own, so that
// nothing else on the machine moves it. They need root.

namespace {

std::string program_name() {
    return PARSUM_IS_32BIT ? "parsum32" : "parsum64";
}

// The program and its twin copied where another user can run them, from
// paths of one length, in a folder of their own that the destructor removes.
struct ProgramCopies {
    std::string folder;
    std::string bounded;
    std::string unbound;
    ProgramCopies() {
        char name[] = "/tmp/parsum-team-XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        EXPECT_EQ(chmod(name, 0755), 0);
        folder = name;
        bounded = copy(BOUNDED_PROGRAM_PATH, "bounded");
        unbound = copy(UNBOUND_PROGRAM_PATH, "unbound");
    }
    ProgramCopies(ProgramCopies const&) = delete;
    ProgramCopies& operator=(ProgramCopies const&) = delete;
    ~ProgramCopies() {
        for (char const* sub : {"bounded", "unbound"}) {
            std::string const dir = folder + "/" + sub;
            unlink((dir + "/" + program_name()).c_str());
            rmdir(dir.c_str());
        }
        rmdir(folder.c_str());
    }
    // Of the copies, the one that stands for a path the rules were given.
    std::string const& of(char const* program) const {
        return std::string(program) == BOUNDED_PROGRAM_PATH ? bounded : unbound;
    }

  private:
    std::string copy(char const* from_path, char const* sub) const {
        std::string const dir = folder + "/" + sub;
        EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
        std::string to_path = dir + "/" + program_name();
        {
            std::ifstream from(from_path, std::ios::binary);
            std::ofstream to(to_path, std::ios::binary);
            to << from.rdbuf();
        }
        EXPECT_EQ(chmod(to_path.c_str(), 0755), 0);
        return to_path;
    }
};

// A user of the test's own (no account needed), from the test process's
// pid, so that two runs at once never count each other's tasks: two to a
// pid, so that the next pid's first is never this one's second.
unsigned other_user(unsigned slot = 0) {
    return 300000u + 2 * static_cast<unsigned>(getpid()) + slot;
}

std::vector<std::string> as_user(unsigned uid) {
    return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"};
}

bool runs_as(pid_t pid, unsigned uid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0)
            return line.find("\t" + std::to_string(uid) + "\t") != std::string::npos;
    }
    return false;
}

// Sleepers, each a task of the user uid, running once made and ended when
// the test ends, however it ends.
struct Sleepers {
    std::vector<pid_t> pids;
    Sleepers(int count, unsigned uid) {
        for (int i = 0; i < count; ++i) {
            Launch sleeper;
            sleeper.command = as_user(uid);
            sleeper.command.insert(sleeper.command.end(), {"sleep", "300"});
            pids.push_back(start(sleeper));
        }
        for (pid_t pid : pids) {
            wait_until(
                "a sleeper running as the other user", [pid, uid] { return runs_as(pid, uid); }, pid);
        }
    }
    Sleepers(Sleepers const&) = delete;
    Sleepers& operator=(Sleepers const&) = delete;
    ~Sleepers() {
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
            wait_for_exit(pid);
        }
    }
};

// A run of a team under the wrapper given, without address-space
// randomisation and with the team's size in one width.
Result run_team(std::vector<std::string> const& wrapper, std::string const& program, std::uint64_t team,
                std::vector<std::string> const& settings = {}) {
    Launch launch;
    launch.command = {program};
    launch.wrapper = {"setarch", "-R"};
    launch.wrapper.insert(launch.wrapper.end(), wrapper.begin(), wrapper.end());
    launch.extra_env = {team_size_in_one_width(team)};
    launch.extra_env.insert(launch.extra_env.end(), settings.begin(), settings.end());
    launch.in = CLOSED;
    return run_with_input(launch);
}

std::string why_not_here() {
    if (geteuid() != 0) return "it needs root";
    if (PARSUM_IS_EMULATED) return "the emulator's own threads would count";
    // Its leak check at exit takes a task and mappings of its own.
    if (UNDER_ADDRESS_SANITIZER) return "AddressSanitizer takes tasks of its own";
    return "";
}

// RLIMIT_NPROC counts every task of the real user, every thread: under a
// limit of 20, beside 9 sleepers and a run of 4 threads waiting for its
// character, a team of 7 forms.
TEST(TeamBound, UnderTheProcessLimitOfAUserWithTasksOfItsOwn) {
    std::string const skip = why_not_here();
    if (!skip.empty()) GTEST_SKIP() << skip;
    ProgramCopies const copies;
    unsigned const uid = other_user();
    Sleepers const sleepers(9, uid);
    Pipe waiting_input = make_pipe();
    Launch waiting;
    waiting.command = as_user(uid);
    waiting.command.push_back(copies.bounded);
    waiting.extra_env = {"OMP_NUM_THREADS=4"};
    waiting.in = waiting_input.read_end;
    waiting.out = open_dev_null(O_WRONLY);
    pid_t const team_of_4 = start(waiting);
    close_fd(waiting_input.read_end);
    close_fd(waiting.out);
    wait_until(
        "parsum running as the other user", [team_of_4, uid] { return runs_as(team_of_4, uid); }, team_of_4);
    wait_until_threads(team_of_4, 4);
    std::vector<std::string> wrapper = {"prlimit", "--nproc=20"};
    for (std::string const& word : as_user(uid)) wrapper.push_back(word);
    Result const refused = expect_the_bound_rules(
        [&](std::uint64_t team, char const* program) { return run_team(wrapper, copies.of(program), team); },
        15, Expect::REFUSED);
    EXPECT_EQ(largest_named(refused.err), 7u) << refused.err;
    EXPECT_NE(refused.err.find("ulimit -u 20"), std::string::npos) << refused.err;
    close_fd(waiting_input.write_end);
    expect_clean_exit(wait_for_exit(team_of_4));
}

// In a user namespace of its own the kernel counts that namespace's tasks
// against the limits above it, which cannot be read from inside: only the
// attempt tells.
TEST(TeamBound, InAUserNamespaceOfItsOwn) {
    std::string const skip = why_not_here();
    if (!skip.empty()) GTEST_SKIP() << skip;
    Launch probe;
    probe.command = {"unshare", "-r", "true"};
    int const status = run_to_end(probe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "user namespaces are off here";
    ProgramCopies const copies;
    // Root of the initial namespace stays exempt inside one it made.
    expect_the_bound_rules(
        [&](std::uint64_t team, char const* program) {
            return run_team({"prlimit", "--nproc=20", "unshare", "-r"}, copies.of(program), team);
        },
        64, Expect::FORMS);
    // Another user, with 10 tasks of its own outside, the limit set inside.
    unsigned const uid = other_user(1);
    Sleepers const sleepers(10, uid);
    std::vector<std::string> wrapper = as_user(uid);
    for (char const* word : {"unshare", "-r", "prlimit", "--nproc=20"}) wrapper.emplace_back(word);
    for (std::uint64_t team : {8u, 40u}) {
        expect_the_bound_rules(
            [&](std::uint64_t size, char const* program) {
                return run_team(wrapper, copies.of(program), size);
            },
            team, Expect::EITHER);
    }
}

// A PID namespace with a pid_max of its own counts its own ids against it.
// Once its ids have wrapped, the kernel gives out none below 300 again: the
// namespace starts wrapped (ns_last_pid at the top), so that every run finds
// the same 100 ids that a failed team leaves to the trials after it.
TEST(TeamBound, InAPidNamespaceWithAPidMaxOfItsOwn) {
    std::string const skip = why_not_here();
    if (!skip.empty()) GTEST_SKIP() << skip;
    Launch probe;
    std::string const wrapped =
        "echo 400 > /proc/sys/kernel/pid_max && echo 399 > /proc/sys/kernel/ns_last_pid";
    probe.command = {"unshare", "-p", "-f", "--mount-proc", "sh", "-c", wrapped};
    int const status = run_to_end(probe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        GTEST_SKIP() << "no pid_max of a pid namespace's own here";
    std::vector<std::string> const wrapper = {
        "unshare", "-p", "-f", "--mount-proc", "sh", "-c", wrapped + " && exec \"$0\" \"$@\""};
    auto run = [&](std::uint64_t size, char const* program) { return run_team(wrapper, program, size); };
    expect_the_bound_rules(run, 8, Expect::FORMS);
    Result const refused = expect_the_bound_rules(run, 200, Expect::REFUSED);
    EXPECT_EQ(largest_named(refused.err), 101u) << refused.err;
}

// Where this machine mounts a pids hierarchy that a test may make a cgroup
// in: version 1's pids controller, or version 2 where its root hands pids on
// to the cgroups below. Empty where there is none.
std::string pids_hierarchy() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string found;
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        std::string::size_type const dash = line.find(" - ");
        if (dash == std::string::npos || root != "/") continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source, options;
        tail >> type >> source >> options;
        if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos) return point;
        if (type == "cgroup2" && found.empty()) {
            std::ifstream control(point + "/cgroup.subtree_control");
            std::string controllers;
            std::getline(control, controllers);
            if ((" " + controllers + " ").find(" pids ") != std::string::npos) found = point;
        }
    }
    return found;
}

// A cgroup of the test's own, name under the pids hierarchy, whose pids.max
// is most: its folder, or "" with the reason in why_not where none can be
// made.
std::string own_pids_cgroup(std::string const& name, int most, std::string& why_not) {
    std::string const hierarchy = pids_hierarchy();
    if (hierarchy.empty()) {
        why_not = "no pids hierarchy a test can make a cgroup in";
        return "";
    }
    std::string cgroup = hierarchy + name;
    if (mkdir(cgroup.c_str(), 0755) != 0) {
        why_not = "cannot make a cgroup in " + hierarchy;
        return "";
    }
    std::ofstream(cgroup + "/pids.max") << most << "\n";
    return cgroup;
}

// A shell's text that puts the shell into the cgroup, then becomes what
// follows it.
std::string joining(std::string const& cgroup) {
    return "echo $$ > " + cgroup + "/cgroup.procs && exec ";
}

// A cgroup of the test's own whose pids.max leaves room for 24 tasks beside
// the program's own: seen from the cgroup, where the line names it, and from
// a cgroup namespace of its own, where the cgroup cannot be named.
TEST(TeamBound, UnderTheProcessLimitOfACgroup) {
    std::string skip = why_not_here();
    if (!skip.empty()) GTEST_SKIP() << skip;
    std::string const name = "/parsum-team-" + std::to_string(getpid());
    std::string const cgroup = own_pids_cgroup(name, 25, skip);
    if (cgroup.empty()) GTEST_SKIP() << skip;
    // The shell puts itself into the cgroup, then becomes the program.
    std::string const join = joining(cgroup);
    auto in_cgroup = [&](std::string const& then) {
        return team_run([&, then](std::uint64_t team, char const* program) {
            return run_team({"sh", "-c", join + then + "\"$0\" \"$@\""}, program, team);
        });
    };
    Result const seen = expect_the_bound_rules(in_cgroup(""), 40, Expect::REFUSED);
    EXPECT_EQ(largest_named(seen.err), 25u) << seen.err;
    EXPECT_NE(seen.err.find("pids.max 25 (cgroup " + name + ")"), std::string::npos) << seen.err;
    Result const hidden = expect_the_bound_rules(in_cgroup("unshare --cgroup "), 40, Expect::REFUSED);
    EXPECT_EQ(largest_named(hidden.err), 25u) << hidden.err;
    // A runtime that may shrink the team forms what the cgroup allows.
    Result const dynamic =
        run_team({"sh", "-c", join + "\"$0\" \"$@\""}, BOUNDED_PROGRAM_PATH, 40, {"OMP_DYNAMIC=true"});
    wait_until("the cgroup emptied", [&] { return rmdir(cgroup.c_str()) == 0; });
    if (sysconf(_SC_NPROCESSORS_ONLN) < 24) {
        EXPECT_TRUE(formed(dynamic)) << how_it_ended(dynamic);
    }
}

// A cgroup of 400 pids shared with the rest of the machine: the trials go
// no further than a team that leaves a 32nd of it (12) to others, and the
// line says so; that team forms.
TEST(TeamBound, LeavesTheRestOfASharedPoolToOthers) {
    std::string skip = why_not_here();
    if (!skip.empty()) GTEST_SKIP() << skip;
    std::string const cgroup = own_pids_cgroup("/parsum-shared-" + std::to_string(getpid()), 400, skip);
    if (cgroup.empty()) GTEST_SKIP() << skip;
    std::string const join = joining(cgroup) + "\"$0\" \"$@\"";
    Result const refused = run_team({"sh", "-c", join}, BOUNDED_PROGRAM_PATH, 1000);
    expect_refusal(refused, 1000);
    EXPECT_EQ(largest_named(refused.err), 388u) << refused.err;
    EXPECT_NE(refused.err.find("388 beside the rest of the machine (the trials try none larger, leaving 12 "
                               "threads of a pool it shares to others)"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(formed(run_team({"sh", "-c", join}, BOUNDED_PROGRAM_PATH, 388)));
    wait_until("the cgroup emptied", [&] { return rmdir(cgroup.c_str()) == 0; });
}

// OMP_NUM_THREADS as the runtime reads it, in a cgroup whose pids.max is
// 10: where the runtime takes no number from the text, the team is its
// default one (a thread for each processor) or none at all (LLVM's runtime
// aborts as it starts); the bound names the team the runtime asked for,
// and a largest that forms, never a number read off the text's first digits.
TEST(TeamBound, UnderACgroupReadsTheSettingAsTheRuntimeDoes) {
    std::string skip = why_not_here();
    if (!skip.empty()) GTEST_SKIP() << skip;
    std::string const cgroup = own_pids_cgroup("/parsum-text-" + std::to_string(getpid()), 10, skip);
    if (cgroup.empty()) GTEST_SKIP() << skip;
    auto run = [&](std::string const& text, char const* program) {
        Launch launch;
        launch.command = {program};
        launch.wrapper = {"setarch", "-R", "sh", "-c", joining(cgroup) + "\"$0\" \"$@\""};
        // LLVM's runtime sometimes reads such a text past its end and clears
        // memory until none is left: 4 GiB of address space make that an abort.
        if (PARSUM_RUNTIME_IS_LLVM)
            launch.wrapper.insert(launch.wrapper.end(), {"prlimit", "--as=4294967296"});
        launch.extra_env = {"OMP_NUM_THREADS=" + text};
        launch.in = CLOSED;
        return run_with_input(launch);
    };
    for (std::string const text :
         {"9x", "1e3", "3.5", "12abc", "abc", "0x10", "", " ", "99999999999999999999"}) {
        Result const bound = run(text, BOUNDED_PROGRAM_PATH);
        Result const twin = run(text, UNBOUND_PROGRAM_PATH);
        if (formed(twin)) {
            EXPECT_TRUE(formed(bound)) << "[" << text << "] " << how_it_ended(bound);
        }
        if (formed(bound)) continue;
        ASSERT_TRUE(WIFEXITED(bound.status)) << "[" << text << "] " << how_it_ended(bound);
        EXPECT_EQ(WEXITSTATUS(bound.status), 1) << "[" << text << "] " << how_it_ended(bound);
        EXPECT_EQ(bound.err.find("the largest that can is 0"), std::string::npos) << bound.err;
        std::uint64_t const largest = largest_named(bound.err);
        if (bound.err.find("the largest that can is at most ") != std::string::npos) {
            // Nothing to try: the runtime failed on the text itself, as its twin does.
            EXPECT_FALSE(formed(twin)) << bound.err;
            EXPECT_NE(bound.err.find("does not take OMP_NUM_THREADS's text"), std::string::npos) << bound.err;
        } else if (largest > 0) {
            EXPECT_TRUE(formed(run(std::to_string(largest), BOUNDED_PROGRAM_PATH)))
                << "[" << text << "] " << bound.err;
        } else {
            // None named: not even a team of 1 forms there.
            EXPECT_FALSE(formed(twin)) << bound.err;
            EXPECT_NE(bound.err.find("the largest that can is none"), std::string::npos) << bound.err;
        }
    }
    wait_until("the cgroup emptied", [&] { return rmdir(cgroup.c_str()) == 0; });
}

// A system-wide setting changed for one test, and set back when it ends, by
// a process of its own that waits for this one's end of a pipe to close:
// also where the test dies first.
class SystemSettingForATest {
  public:
    SystemSettingForATest(std::string path, std::string const& value) : path_(std::move(path)) {
        std::ifstream current(path_);
        std::getline(current, old_);
        Pipe held = make_pipe();
        keeper_ = fork();
        if (keeper_ == 0) {
            close(held.write_end);
            char byte = 0;
            while (read(held.read_end, &byte, 1) > 0) {
            }
            std::ofstream(path_) << old_ << "\n";
            _exit(0);
        }
        close_fd(held.read_end);
        end_ = held.write_end;
        std::ofstream(path_) << value << "\n";
    }
    SystemSettingForATest(SystemSettingForATest const&) = delete;
    SystemSettingForATest& operator=(SystemSettingForATest const&) = delete;
    ~SystemSettingForATest() {
        close_fd(end_);
        if (keeper_ > 0) wait_for_exit(keeper_);
    }
    std::string const& old() const { return old_; }

  private:
    std::string path_;
    std::string old_;
    pid_t keeper_ = -1;
    int end_ = -1;
};

// vm.max_map_count, lowered for this test alone, which runs with no other
// beside it (RUN_SERIAL): about 3000 threads of 2 mappings each.
TEST(TeamBoundAlone, UnderTheSystemsLimitOnMappings) {
    std::string const skip = why_not_here();
    if (!skip.empty()) GTEST_SKIP() << skip;
    if (PARSUM_RUNTIME_IS_LLVM)
        GTEST_SKIP() << "each of LLVM's workers maps a malloc arena of its own as it starts, racing the next "
                        "thread's stack";
    SystemSettingForATest const limit("/proc/sys/vm/max_map_count", "6000");
    ASSERT_FALSE(limit.old().empty());
    expect_the_bound_rules(
        [](std::uint64_t team, char const* program) {
            return run_team({}, program, team, {"OMP_STACKSIZE=64K"});
        },
        10000, Expect::REFUSED);
}

}  // namespace
