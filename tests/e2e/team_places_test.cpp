#include <sched.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "process.hpp"
#include "program_launch.hpp"
#include "result_line.hpp"

// Where the members of a team run, read from inside by the team's own
// fork (tests/fixtures/team_places_report.cpp), under the CPUs a test gives
// it.

namespace {

// The CPUs this test may use, in order.
std::vector<int> own_cpus() {
    cpu_set_t mask;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
    }
    return cpus;
}

std::string cpu_list(std::vector<int> const& cpus) {
    std::ostringstream list;
    for (std::size_t i = 0; i < cpus.size(); ++i) list << (i == 0 ? "" : ",") << cpus[i];
    return list.str();
}

struct Report {
    std::string placement;
    std::vector<int> given;  // a member's each: the CPU the team gave it, -1 none
    std::vector<int> cpus;   // a member's each: the CPU it started its share on
    std::string err;         // what the runtime said
};

Report report_of(std::string const& out) {
    Report r;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("placement ", 0) == 0) r.placement = line.substr(10);
        std::istringstream words(line);
        std::string word;
        int member = 0;
        int given = 0;
        int cpu = 0;
        if (words >> word >> member >> given >> cpu && word == "member") {
            r.given.push_back(given);
            r.cpus.push_back(cpu);
        }
    }
    return r;
}

Report run_report(std::vector<std::string> const& settings, std::vector<int> const& cpus) {
    Launch launch;
#ifdef PARSUM_PROGRAM_LAUNCHER
    std::istringstream words(PARSUM_PROGRAM_LAUNCHER);
    for (std::string word; words >> word;) launch.command.push_back(word);
#endif
    launch.command.push_back(TEAM_PLACES_REPORT_PATH);
    launch.extra_env = settings;
    if (!cpus.empty()) launch.wrapper = {"taskset", "-c", cpu_list(cpus)};
    Result const r = run_with_input(launch);
    expect_clean_exit(r.status);
    Report report = report_of(r.out);
    report.err = r.err;
    return report;
}

// Members a CPU, of the CPUs the team gave them.
std::map<int, int> members_on(Report const& r) {
    std::map<int, int> on;
    for (int cpu : r.given) on[cpu] += 1;
    return on;
}

struct SpreadCase {
    const char* what;
    int cpus;   // the first this many of the test's own (fewer where it has fewer); 0: all, without taskset
    int times;  // the team: the CPUs given, times this, plus plus
    int plus;
};

PRINT_CASE_AS_WHAT(SpreadCase)

class TeamPlaces : public testing::TestWithParam<SpreadCase> {};

// Every member given a CPU of the process's, no CPU with two while one has
// none: team / CPUs members each, and team % CPUs of them one more. The CPUs
// are the ones the team gave: where a member runs a moment after it is let
// go is the scheduler's, which other work on the machine moves (a member
// queued behind another on a busy CPU is taken by the next to go idle), so
// of those the test asks only that they are the process's.
TEST_P(TeamPlaces, AreOneMemberACpuOrSpreadEvenly) {
    SpreadCase const c = GetParam();
    std::vector<int> given = own_cpus();
    ASSERT_FALSE(given.empty());
    if (c.cpus != 0 && given.size() > static_cast<std::size_t>(c.cpus))
        given.resize(static_cast<std::size_t>(c.cpus));
    int const cpus = static_cast<int>(given.size());
    int const team = std::max(1, cpus * c.times + c.plus);
    std::vector<std::string> settings;
    if (c.cpus != 0) settings.push_back("OMP_NUM_THREADS=" + std::to_string(team));
    Report const r = run_report(settings, c.cpus == 0 ? std::vector<int>{} : given);
    EXPECT_EQ(r.placement, "ours");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(static_cast<int>(r.cpus.size()), team);
    for (int cpu : r.cpus)
        EXPECT_NE(std::find(given.begin(), given.end(), cpu), given.end()) << "ran on CPU " << cpu;
    if (cpus < 2) {
        EXPECT_EQ(r.given, std::vector<int>(r.given.size(), -1)) << "one CPU: nothing to place";
        return;
    }
    std::map<int, int> const on = members_on(r);
    int fuller = 0;
    for (auto const& [cpu, members] : on) {
        EXPECT_NE(std::find(given.begin(), given.end(), cpu), given.end()) << "a member given CPU " << cpu;
        EXPECT_TRUE(members == team / cpus || members == team / cpus + 1)
            << members << " members on CPU " << cpu;
        fuller += members > team / cpus ? 1 : 0;
    }
    EXPECT_EQ(static_cast<int>(on.size()), std::min(team, cpus)) << "CPUs with a member";
    if (team >= cpus) {
        EXPECT_EQ(fuller, team % cpus) << "CPUs with one member more";
    }
}

INSTANTIATE_TEST_SUITE_P(Program, TeamPlaces,
                         testing::Values(SpreadCase{"the default team", 0, 1, 0},
                                         SpreadCase{"4 members on 4 CPUs", 4, 1, 0},
                                         SpreadCase{"3 members on 4 CPUs", 4, 1, -1},
                                         SpreadCase{"8 members on 4 CPUs", 4, 2, 0},
                                         SpreadCase{"6 members on 4 CPUs", 4, 1, 2}),
                         case_name<SpreadCase>);

struct SettingCase {
    const char* what;
    std::string setting;
    const char* placement;
};

PRINT_CASE_AS_WHAT(SettingCase)

class UserPlacement : public testing::TestWithParam<SettingCase> {};

// A placement setting of the runtime's, whatever its value, leaves the team
// to the runtime; an empty one is no setting.
TEST_P(UserPlacement, LeavesTheTeamToTheRuntime) {
    Report const r = run_report({GetParam().setting}, {});
    EXPECT_EQ(r.placement, GetParam().placement);
}

INSTANTIATE_TEST_SUITE_P(
    Program, UserPlacement,
    testing::Values(SettingCase{"OMP_PROC_BIND false", "OMP_PROC_BIND=false", "the user's"},
                    SettingCase{"OMP_PROC_BIND true", "OMP_PROC_BIND=true", "the user's"},
                    SettingCase{"OMP_PLACES", "OMP_PLACES=cores", "the user's"},
                    SettingCase{"GOMP_CPU_AFFINITY", "GOMP_CPU_AFFINITY=0-3", "the user's"},
                    SettingCase{"KMP_AFFINITY", "KMP_AFFINITY=none", "the user's"},
                    SettingCase{"an empty OMP_PROC_BIND", "OMP_PROC_BIND=", "ours"}),
    case_name<SettingCase>);

// Four members the user put on one CPU stay there.
TEST(Program, KeepsTheUsersPlaces) {
    std::vector<int> const cpus = own_cpus();
    ASSERT_FALSE(cpus.empty());
    std::string const one = std::to_string(cpus.back());
    Report const r = run_report({"OMP_PLACES={" + one + "}", "OMP_PROC_BIND=true", "OMP_NUM_THREADS=4"}, {});
    EXPECT_EQ(r.placement, "the user's");
    EXPECT_EQ(r.cpus, std::vector<int>(4, cpus.back()));
}

class RefusedBinding : public testing::TestWithParam<const char*> {};

// A system that refuses to move a thread costs the team its places, and
// nothing else: the line, status 0, every member on a CPU of the process.
TEST_P(RefusedBinding, StillGivesTheLine) {
#ifdef PARSUM_PROGRAM_LAUNCHER
    GTEST_SKIP() << "the filter would bind the emulator";
#endif
    if (PARSUM_RUNTIME_IS_LLVM)
        GTEST_SKIP() << "LLVM's runtime itself aborts where the system refuses to move a thread";
    Launch launch = program_launch();
    launch.wrapper = {REFUSE_AFFINITY_PATH, GetParam()};
    launch.in = CLOSED;
    expect_clean_result(run_with_input(launch));

    launch.command = {TEAM_PLACES_REPORT_PATH};
    launch.extra_env = {"OMP_NUM_THREADS=4"};
    Result const r = run_with_input(launch);
    expect_clean_exit(r.status);
    Report const report = report_of(r.out);
    EXPECT_EQ(report.cpus.size(), 4U);
    std::vector<int> const cpus = own_cpus();
    for (int cpu : report.cpus) EXPECT_NE(std::find(cpus.begin(), cpus.end(), cpu), cpus.end()) << cpu;
}

INSTANTIATE_TEST_SUITE_P(Program, RefusedBinding, testing::Values("EPERM", "EINVAL"));

}  // namespace
