#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "process.hpp"
#include "refusal_text.hpp"
#include "team_runs.hpp"

// The team bound under each limit a team counts against, its rules checked
// row by row (team_runs.hpp), every run without address-space
// randomisation, from paths of one length and with the team's size in one
// width, so that the program and its twin find the same stack and mappings.

namespace {

// Where a row shows what it tests: anywhere, on i386 alone (its address
// space), or with one runtime's reading of the settings.
enum class Only { ANYWHERE, I386, GNU, LLVM };

struct Row {
    const char* what;
    std::uint64_t team;
    std::vector<std::string> limits;    // prlimit's options
    std::vector<std::string> settings;  // the runtime's, such as OMP_STACKSIZE
    Expect expect;
    Only only = Only::ANYWHERE;
    std::vector<std::string> personality = {};  // setarch's, before its -R
    std::vector<std::string> wrapper = {};      // what runs the program, inside the limits
};

PRINT_CASE_AS_WHAT(Row)

Result run_row(Row const& c, std::uint64_t team, char const* program) {
    Launch launch;
    launch.command = {program};
    launch.extra_env = {team_size_in_one_width(team)};
    launch.extra_env.insert(launch.extra_env.end(), c.settings.begin(), c.settings.end());
    launch.wrapper = {"setarch"};
    launch.wrapper.insert(launch.wrapper.end(), c.personality.begin(), c.personality.end());
    launch.wrapper.push_back("-R");
    if (!c.limits.empty()) {
        launch.wrapper.push_back("prlimit");
        launch.wrapper.insert(launch.wrapper.end(), c.limits.begin(), c.limits.end());
    }
    launch.wrapper.insert(launch.wrapper.end(), c.wrapper.begin(), c.wrapper.end());
    launch.in = CLOSED;
    return run_with_input(launch);
}

// The skips of the sanitizers and the emulator: what they take for
// themselves would decide, not the bound.
std::string why_not_here(Row const& c) {
    if (c.only == Only::I386 && !PARSUM_IS_32BIT) return "the 64-bit address space holds these stacks";
    if (c.only == Only::GNU && PARSUM_RUNTIME_IS_LLVM) return "GCC's runtime reads these settings";
    if (c.only == Only::LLVM && !PARSUM_RUNTIME_IS_LLVM) return "LLVM's runtime reads these settings";
    if (PARSUM_IS_EMULATED) return "the limits and wrappers would bind the emulator";
    if (!c.wrapper.empty() && c.wrapper[0] == "unshare" && geteuid() != 0)
        return "a mount namespace needs root";
    for (std::string const& limit : c.limits) {
        // Each LLVM worker makes a malloc arena of its own as it starts,
        // racing the next thread's stack for the address space: which team
        // forms varies from run to run.
        if (PARSUM_RUNTIME_IS_LLVM && limit.rfind("--as=", 0) == 0)
            return "LLVM's workers take address space as they start";
        if (UNDER_ADDRESS_SANITIZER && (limit.rfind("--as=", 0) == 0 || limit.rfind("--data=", 0) == 0))
            return "AddressSanitizer reserves more address space than that";
        if (UNDER_ADDRESS_SANITIZER && limit.rfind("--stack=", 0) == 0)
            return "AddressSanitizer's own start and shadow decide on such a stack";
    }
    if (UNDER_ADDRESS_SANITIZER && !c.personality.empty()) return "AddressSanitizer's shadow decides there";
    // Its shadow takes an eighth of i386's address space.
    if (UNDER_ADDRESS_SANITIZER && c.only == Only::I386)
        return "AddressSanitizer reserves more address space";
    return "";
}

class TeamOf : public testing::TestWithParam<Row> {};

TEST_P(TeamOf, FormsWhereTheRuntimeFormsItAndElseNamesTheLargestThatDoes) {
    Row const& c = GetParam();
    std::string const skip = why_not_here(c);
    if (!skip.empty()) GTEST_SKIP() << skip;
    Result const bound = expect_the_bound_rules(
        [&c](std::uint64_t team, char const* program) { return run_row(c, team, program); }, c.team,
        c.expect);
    if (formed(bound)) return;
    // The line names the limits in the shell's units: ulimit -v and -d count KiB.
    for (auto const& [option, words] :
         {std::pair{"--as=", "ulimit -v "}, std::pair{"--data=", "ulimit -d "}}) {
        for (std::string const& limit : c.limits) {
            if (limit.rfind(option, 0) != 0) continue;
            std::uint64_t const bytes = std::stoull(limit.substr(std::string(option).size()));
            // A 32-bit program reads a limit of 4 GiB or more as none.
            if (PARSUM_IS_32BIT && bytes >> 32 != 0) continue;
            EXPECT_NE(bound.err.find(words + std::to_string(bytes / 1024)), std::string::npos) << bound.err;
        }
    }
}

std::string const STACK_512_KIB = "--stack=524288";
std::string const ADDRESS_SPACE_2_GIB = "--as=2147483648";
// Beyond a few thousand threads the address space binds each process
// alone, not the system's threads, which every test beside it shares.
std::string const ADDRESS_SPACE_8_GIB = "--as=8589934592";

INSTANTIATE_TEST_SUITE_P(
    TeamBound, TeamOf,
    testing::Values(
        // Beyond what the runtimes' own arithmetic takes: a team start that
        // overflows the forming thread's stack, a count that wraps to none,
        // a team too large to allocate.
        Row{"a million", 1000000, {ADDRESS_SPACE_8_GIB}, {}, Expect::REFUSED},
        Row{"4294967296", 4294967296u, {ADDRESS_SPACE_8_GIB}, {}, Expect::EITHER},
        Row{"2147483648", 2147483648u, {ADDRESS_SPACE_8_GIB}, {}, Expect::EITHER},
        Row{"a million at no active level", 1000000, {}, {"OMP_MAX_ACTIVE_LEVELS=0"}, Expect::FORMS},
        Row{"a million shrunk by the runtime",
            1000000,
            {ADDRESS_SPACE_8_GIB},
            {"OMP_DYNAMIC=true"},
            Expect::FORMS},
        // The forming thread's stack: GCC's team start takes 128 bytes of it
        // a member (80 on i386), LLVM's barely any.
        Row{"2500 on 512 KiB of stack", 2500, {STACK_512_KIB}, {}, Expect::FORMS},
        Row{"8000 on 512 KiB of stack", 8000, {STACK_512_KIB}, {}, Expect::REFUSED, Only::GNU},
        Row{"6000 on 512 KiB of stack", 6000, {STACK_512_KIB}, {}, Expect::FORMS, Only::LLVM},
        Row{"2000 small stacks on 128 KiB of stack",
            2000,
            {"--stack=131072"},
            {"OMP_STACKSIZE=64K"},
            Expect::REFUSED,
            Only::GNU},
        // The dynamic linker's lazy binding keeps the CPU's vector state on
        // that stack; bound at load, it does not.
        Row{"2000 small stacks on 128 KiB of stack bound at load",
            2000,
            {"--stack=131072"},
            {"OMP_STACKSIZE=64K", "LD_BIND_NOW=1"},
            Expect::REFUSED,
            Only::GNU},
        Row{"8000 on 512 KiB of stack without XSAVE",
            8000,
            {STACK_512_KIB},
            {"GLIBC_TUNABLES=glibc.cpu.hwcaps=-XSAVEC,-XSAVE"},
            Expect::REFUSED,
            Only::GNU},
        // The same with /proc hidden: the trials need none of it.
        Row{"8000 on 512 KiB of stack with /proc hidden",
            8000,
            {STACK_512_KIB},
            {},
            Expect::REFUSED,
            Only::GNU,
            {},
            {"unshare", "-m", "sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" \"$@\""}},
        // The forming thread's faults blocked by whoever started the program
        // (a parent that forgot to unblock them before exec): the kernel would
        // end it at the first fault, the handler never run.
        Row{"300 on 16 KiB of stack", 300, {"--stack=16384"}, {}, Expect::REFUSED, Only::GNU},
        Row{"300 on 16 KiB of stack, its faults blocked",
            300,
            {"--stack=16384"},
            {},
            Expect::REFUSED,
            Only::GNU,
            {},
            {BLOCK_SIGNALS_PATH, "SEGV,BUS,ABRT"}},
        // Thread stacks count against RLIMIT_DATA.
        Row{"8 threads on 100 MiB of data", 8, {"--data=104857600"}, {}, Expect::FORMS},
        Row{"15 threads on 100 MiB of data", 15, {"--data=104857600"}, {}, Expect::REFUSED},
        Row{"5000 small stacks on 64 MiB of data",
            5000,
            {"--data=67108864"},
            {"OMP_STACKSIZE=16K"},
            Expect::REFUSED},
        // The address space: each stack, its guard and what the runtime
        // takes beside it.
        Row{"4 stacks of 256 MiB in 2 GiB", 4, {ADDRESS_SPACE_2_GIB}, {"OMP_STACKSIZE=256M"}, Expect::FORMS},
        Row{"15 stacks of 256 MiB in 2 GiB",
            15,
            {ADDRESS_SPACE_2_GIB},
            {"OMP_STACKSIZE=256M"},
            Expect::REFUSED},
        Row{"15 stacks of GOMP_STACKSIZE in 2 GiB",
            15,
            {ADDRESS_SPACE_2_GIB},
            {"GOMP_STACKSIZE=262144"},
            Expect::REFUSED},
        Row{"15 stacks of KMP_STACKSIZE in 2 GiB",
            15,
            {ADDRESS_SPACE_2_GIB},
            {"KMP_STACKSIZE=512M"},
            Expect::EITHER},
        Row{"300 threads in 2 GiB", 300, {ADDRESS_SPACE_2_GIB}, {}, Expect::REFUSED},
        Row{"1100 threads in 8 GiB", 1100, {ADDRESS_SPACE_8_GIB}, {}, Expect::REFUSED},
        Row{"2100 stacks of 1 MiB in 2 GiB",
            2100,
            {ADDRESS_SPACE_2_GIB},
            {"OMP_STACKSIZE=1M"},
            Expect::REFUSED},
        Row{"9000 stacks of 64 KiB in 512 MiB",
            9000,
            {"--as=536870912"},
            {"OMP_STACKSIZE=64K"},
            Expect::REFUSED},
        Row{"8000 stacks of 16 KiB in 128 MiB",
            8000,
            {"--as=134217728"},
            {"OMP_STACKSIZE=16K"},
            Expect::REFUSED},
        // The i386 address space alone: 4 GiB, or 3 with ADDR_LIMIT_3GB; its
        // legacy layout leaves gaps that large stacks do not fit.
        Row{"3 stacks of 1 GiB", 3, {}, {"OMP_STACKSIZE=1G"}, Expect::FORMS, Only::I386},
        Row{"15 stacks of 1 GiB", 15, {}, {"OMP_STACKSIZE=1G"}, Expect::REFUSED, Only::I386},
        Row{"80 stacks of +64M", 80, {}, {"OMP_STACKSIZE=+64M"}, Expect::REFUSED, Only::I386},
        Row{"80 stacks of 64M and a carriage return",
            80,
            {},
            {"OMP_STACKSIZE=64M\r"},
            Expect::REFUSED,
            Only::I386},
        Row{"15 stacks of 0 beside GOMP_STACKSIZE 1G",
            15,
            {},
            {"OMP_STACKSIZE=0", "GOMP_STACKSIZE=1G"},
            Expect::FORMS,
            Only::I386},
        Row{"3 stacks of 1500M", 3, {}, {"OMP_STACKSIZE=1500M"}, Expect::REFUSED, Only::I386},
        Row{"4 stacks of 1300M", 4, {}, {"OMP_STACKSIZE=1300M"}, Expect::REFUSED, Only::I386},
        Row{"450 threads under setarch i686", 450, {}, {}, Expect::FORMS, Only::I386, {"i686"}},
        Row{"450 threads in 3 GiB", 450, {}, {}, Expect::REFUSED, Only::I386, {"x86_64", "-3"}},
        Row{"508 threads in the legacy layout", 508, {}, {}, Expect::REFUSED, Only::I386, {"i686", "-L"}},
        Row{"1983 threads on an unlimited stack",
            1983,
            {"--stack=unlimited"},
            {},
            Expect::REFUSED,
            Only::I386},
        // LLVM's own settings: its largest stack, which no address space
        // holds, and limits on its threads, under which it forms fewer.
        Row{"4 stacks of 1Z", 4, {}, {"KMP_STACKSIZE=1Z"}, Expect::REFUSED, Only::LLVM},
        Row{"4 stacks of 1Y", 4, {}, {"OMP_STACKSIZE=1Y"}, Expect::REFUSED, Only::LLVM},
        Row{"100000 under a device limit of 4",
            100000,
            {},
            {"KMP_DEVICE_THREAD_LIMIT=4"},
            Expect::FORMS,
            Only::LLVM},
        Row{"100000 under a limit of 4 on all threads",
            100000,
            {},
            {"KMP_ALL_THREADS=4"},
            Expect::FORMS,
            Only::LLVM}),
    case_name<Row>);

// --- the descriptors it keeps, the file it runs and the settings it reads ---

// A refusal under a short descriptor table: 100 MiB of data refuse 15
// threads whatever the descriptors. With room for the record (8 or more),
// the trials run and the largest is tried; with less, "at most". Either way
// the line reaches standard error, which stays in place where no copy of it
// can be kept, and the copy never takes the record's descriptor.
struct TableCase {
    const char* what;
    int limit;   // ulimit -n
    bool taken;  // descriptors taken from 10 up to the limit, by the shell that starts it
    bool tried;  // whether the trials can run
};

PRINT_CASE_AS_WHAT(TableCase)

class UnderAShortDescriptorTable : public testing::TestWithParam<TableCase> {};

TEST_P(UnderAShortDescriptorTable, TheLineStillComes) {
    TableCase const c = GetParam();
    if (PARSUM_IS_EMULATED) GTEST_SKIP() << "the limits would bind the emulator";
    if (UNDER_ADDRESS_SANITIZER) GTEST_SKIP() << "AddressSanitizer reserves more address space than that";
    std::string const take = c.taken ? "for fd in $(seq 10 " + std::to_string(c.limit - 1) +
                                           "); do eval \"exec $fd>/dev/null\"; done; "
                                     : "";
    auto run = [&](std::uint64_t team, char const* program) {
        Launch launch;
        launch.command = {program};
        launch.extra_env = {team_size_in_one_width(team)};
        launch.wrapper = {"setarch",
                          "-R",
                          "prlimit",
                          "--data=104857600",
                          "--nofile=" + std::to_string(c.limit),
                          "bash",
                          "-c",
                          take + "exec \"$0\" \"$@\""};
        launch.in = CLOSED;
        return run_with_input(launch);
    };
    Result const bound = run(15, BOUNDED_PROGRAM_PATH);
    expect_refusal(bound, 15);
    bool const at_most = bound.err.find("the largest that can is at most ") != std::string::npos;
    EXPECT_EQ(at_most, !c.tried) << bound.err;
    if (c.tried && largest_named(bound.err) > 0) {
        EXPECT_TRUE(formed(run(largest_named(bound.err), BOUNDED_PROGRAM_PATH))) << bound.err;
    }
}

INSTANTIATE_TEST_SUITE_P(TeamBound, UnderAShortDescriptorTable,
                         testing::Values(TableCase{"4", 4, false, false}, TableCase{"5", 5, false, false},
                                         TableCase{"7", 7, false, false}, TableCase{"8", 8, false, true},
                                         TableCase{"9", 9, false, true}, TableCase{"10", 10, false, true},
                                         TableCase{"11", 11, false, true}, TableCase{"12", 12, false, true},
                                         TableCase{"16", 16, false, true},
                                         TableCase{"64 with its top descriptors taken", 64, true, true},
                                         TableCase{"1024 with its top descriptors taken", 1024, true, true}),
                         case_name<TableCase>);

// A user's own sealable memfd at the descriptor the records go to: the
// program runs as ever, and takes it for no record of its own.
TEST(TeamBound, LeavesAUsersMemfdAtTheRecordsDescriptorAlone) {
    if (PARSUM_IS_EMULATED) GTEST_SKIP() << "the limits would bind the emulator";
    for (char const* program : {BOUNDED_PROGRAM_PATH, UNBOUND_PROGRAM_PATH}) {
        Launch launch;
        launch.command = {program};
        launch.extra_env = {"OMP_NUM_THREADS=2"};
        launch.wrapper = {"prlimit", "--nofile=64", USER_MEMFD_PATH, "63",
                          "parsum team trial, or so it says"};
        launch.in = CLOSED;
        Result const r = run_with_input(launch);
        EXPECT_TRUE(formed(r)) << program << ": " << how_it_ended(r);
    }
}

// The program's file renamed over while the trials run, as a package
// upgrade renames a new build into place: the trials run the image that
// was started, never the file the path names by then.
TEST(TeamBound, TheTrialsRunTheImageThatRuns) {
    if (PARSUM_IS_EMULATED) GTEST_SKIP() << "the limits would bind the emulator";
    if (UNDER_ADDRESS_SANITIZER) GTEST_SKIP() << "AddressSanitizer reserves more address space than that";
    char folder[] = "/tmp/parsum-renamed-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string const copy = std::string(folder) + "/" + (PARSUM_IS_32BIT ? "parsum32" : "parsum64");
    std::string const replacement = std::string(folder) + "/new";
    std::string const marker = std::string(folder) + "/ran";
    std::filesystem::copy_file(BOUNDED_PROGRAM_PATH, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    {
        std::ofstream script(replacement);
        script << "#!/bin/sh\necho replaced > " << marker << "\n";
    }
    ASSERT_EQ(chmod(replacement.c_str(), 0755), 0);
    Launch launch;
    launch.command = {copy};
    launch.extra_env = {"OMP_NUM_THREADS=15", "LD_PRELOAD=" + std::string(REPLACE_PROGRAM_PATH),
                        "PARSUM_REPLACEMENT=" + replacement, "PARSUM_REPLACED=" + copy};
    launch.wrapper = {"setarch", "-R", "prlimit", "--data=104857600"};
    launch.in = CLOSED;
    Result const r = run_with_input(launch);
    expect_refusal(r, 15);
    EXPECT_EQ(r.err.find("at most"), std::string::npos) << r.err;
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the replacement ran";
    for (std::string const& file : {copy, replacement, marker}) unlink(file.c_str());
    rmdir(folder);
}

// LLVM's runtime reads some texts it does not take ("9x", "12abc") past
// their end now and then, and then allocates and clears memory until the
// machine has none left: an address space of 4 GiB, which its team needs a
// fraction of, makes that an abort at once.
std::vector<std::string> runaway_guard() {
    if (!PARSUM_RUNTIME_IS_LLVM) return {};
    return {"prlimit", "--as=4294967296"};
}

// OMP_NUM_THREADS as the runtime reads it, with no limit at all: where the
// runtime takes no team from it (LLVM's aborts as it starts), the bound
// ends as its twin does or with its line, and never hangs.
class WithTheSetting : public testing::TestWithParam<const char*> {};

TEST_P(WithTheSetting, EndsAsTheRuntimeDoesOrWithTheLine) {
    if (PARSUM_IS_EMULATED) GTEST_SKIP() << "the emulator would read its own settings";
    auto run = [](char const* program) {
        Launch launch;
        launch.command = {program};
        launch.extra_env = {std::string("OMP_NUM_THREADS=") + GetParam()};
        launch.wrapper = runaway_guard();
        launch.in = CLOSED;
        return run_with_input(launch);
    };
    Result const bound = run(BOUNDED_PROGRAM_PATH);
    Result const twin = run(UNBOUND_PROGRAM_PATH);
    if (formed(twin)) {
        EXPECT_TRUE(formed(bound)) << how_it_ended(bound);
    } else {
        EXPECT_FALSE(formed(bound)) << how_it_ended(bound);
        bool const same_signal = WIFSIGNALED(bound.status) && WIFSIGNALED(twin.status) &&
                                 WTERMSIG(bound.status) == WTERMSIG(twin.status);
        bool const our_line = WIFEXITED(bound.status) && WEXITSTATUS(bound.status) == 1 &&
                              bound.err.find("threads cannot be formed: ") != std::string::npos;
        EXPECT_TRUE(same_signal || our_line)
            << "bound: " << how_it_ended(bound) << "\ntwin: " << how_it_ended(twin);
        // Where it names a largest, a team of that size forms.
        if (our_line && largest_named(bound.err) > 0) {
            Launch at;
            at.command = {BOUNDED_PROGRAM_PATH};
            at.extra_env = {team_size_in_one_width(largest_named(bound.err))};
            at.in = CLOSED;
            EXPECT_TRUE(formed(run_with_input(at))) << bound.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(TeamBound, WithTheSetting,
                         testing::Values("", " ", "9x", "1e3", "3.5", "12abc", "abc", "0x10", "+4",
                                         "99999999999999999999"),
                         [](testing::TestParamInfo<const char*> const& info) {
                             return "case" + std::to_string(info.index);
                         });

// --- the bound's own start needs no more stack than the program's ---

// A team of one on the least stacks a run starts on, the environment
// placed at many offsets below it: wherever the twin forms it, the bound
// does, and the bound never ends by a signal the twin did not.
class OnATinyStack : public testing::TestWithParam<int> {};

TEST_P(OnATinyStack, TheBoundAddsNoFailureOfItsOwn) {
    if (PARSUM_IS_EMULATED) GTEST_SKIP() << "the limit would bind the emulator";
    if (UNDER_ADDRESS_SANITIZER) GTEST_SKIP() << "AddressSanitizer's own start needs more stack than that";
    int const kib = GetParam();
    for (int pad = 3000; pad <= 4400; pad += 200) {
        auto run = [&](char const* program) {
            Launch launch;
            launch.command = {program};
            launch.wrapper = {"setarch",
                              "-R",
                              "prlimit",
                              "--stack=" + std::to_string(kib * 1024),
                              "env",
                              "-i",
                              "PAD=" + std::string(static_cast<std::size_t>(pad), 'a'),
                              "OMP_NUM_THREADS=1"};
            launch.in = CLOSED;
            return run_with_input(launch);
        };
        Result const bound = run(BOUNDED_PROGRAM_PATH);
        Result const twin = run(UNBOUND_PROGRAM_PATH);
        std::string const where =
            std::to_string(kib) + " KiB, " + std::to_string(pad) + " bytes of environment";
        if (formed(twin)) {
            EXPECT_TRUE(formed(bound)) << where << ": " << how_it_ended(bound);
        }
        if (WIFSIGNALED(bound.status)) {
            EXPECT_TRUE(WIFSIGNALED(twin.status) && WTERMSIG(twin.status) == WTERMSIG(bound.status))
                << where << ": the bound ended by a signal of its own: " << how_it_ended(bound);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(TeamBound, OnATinyStack, testing::Values(12, 16, 20, 24),
                         [](testing::TestParamInfo<int> const& info) {
                             return std::to_string(info.param) + "_KiB";
                         });

}  // namespace
