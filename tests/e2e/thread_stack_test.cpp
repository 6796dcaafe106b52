// What a new thread of this build's OpenMP runtime really gets for its
// stack, against what the team bound takes the runtime to ask for: for every
// row of the settings' table, the first new thread's stack in a child of
// those settings, as the thread finds it.

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "program_launch.hpp"
#include "stack_rows.hpp"
#include "stack_setting.hpp"

namespace {

class WorkerStack : public testing::TestWithParam<StackRow> {};

// The settings are set in this process only while it asks the rule, and no
// other thread runs then.
stack_request asked_with(StackRow const& row) {
    char const* const names[] = {"KMP_STACKSIZE", "GOMP_STACKSIZE", "OMP_STACKSIZE"};
    char const* const values[] = {row.kmp, row.gomp, row.omp};
    for (int i = 0; i < 3; ++i) {
        if (values[i] != nullptr) setenv(names[i], values[i], 1);  // NOLINT(concurrency-mt-unsafe)
    }
    stack_request const asked = runtime_stack_request();
    for (char const* name : names) unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
    return asked;
}

std::uint64_t default_for_new_threads() {
    pthread_attr_t attr;
    std::size_t stack = 0;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }
    return stack;
}

TEST_P(WorkerStack, IsWhatTheBoundTakesTheRuntimeToAskFor) {
    StackRow const row = GetParam();
    stack_request const asked = asked_with(row);
    Launch launch = program_launch();
    launch.command.back() = WORKER_STACK_PATH;
    for (auto [name, value] : {std::pair{"KMP_STACKSIZE=", row.kmp}, std::pair{"GOMP_STACKSIZE=", row.gomp},
                               std::pair{"OMP_STACKSIZE=", row.omp}}) {
        if (value != nullptr) launch.extra_env.push_back(std::string(name) + value);
    }
    Result const r = run_with_input(launch);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    std::uint64_t const expected = asked.bytes ? *asked.bytes + asked.growth : default_for_new_threads();
    // The runtime rounds what it asks to 64 bytes (LLVM's does, below its 1024 more).
    std::uint64_t const got = std::strtoull(r.out.c_str(), nullptr, 10);
    EXPECT_LE(got, expected) << r.out << r.err;
    EXPECT_GT(got + 64, expected) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Runtime, WorkerStack, testing::ValuesIn(STACK_ROWS), case_name<StackRow>);

}  // namespace
