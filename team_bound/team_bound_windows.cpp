#include <windows.h>

#include <omp.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "team_bound.hpp"
#include "team_limits.hpp"
#include "team_search.hpp"
#include "thread_creation.hpp"

// Windows has no exec: each trial is a child process, the program itself
// with its command line and environment, OMP_NUM_THREADS the size it tries
// and one setting more that makes it a trial. Its exit code says whether
// that team formed; everything else a child can end with (a crash, the
// runtime's own failure) is a team that did not form.

namespace {

constexpr wchar_t TRIAL_SETTING[] = L"PARSUM_TEAM_TRIAL";
constexpr UINT TRIAL_FORMED = 0x50a5;
constexpr UINT TRIAL_FAILED = 0x50a6;
// How long the search may take on a thread of its own, for the thread whose
// stack overflowed to wait: far longer than any search has taken.
constexpr DWORD SEARCH_TIME_LIMIT_MS = 120 * 1000;
// Room for the handler on a thread whose stack overflowed.
constexpr ULONG GUARANTEED_STACK = 64 * 1024;

char const* program_name = "";
std::atomic<bool> forming{false};
std::atomic<bool> reporting{false};
DWORD forming_thread = 0;
// In a trial (a child the bound started): the size it tries.
std::uint32_t trial_size = 0;

std::uint64_t requested_team() {
    std::uint64_t const set = team_size_of(std::getenv("OMP_NUM_THREADS"));  // NOLINT(concurrency-mt-unsafe)
    if (set != 0) return set;
    int const max = omp_get_max_threads();
    return max > 0 ? static_cast<std::uint64_t>(max) : 1;
}

// Whether a team of size members forms in a fresh run of the program.
bool forms_in_a_trial(std::uint32_t size, HANDLE null) {
    wchar_t path[32768];
    DWORD const length = GetModuleFileNameW(nullptr, path, 32768);
    wchar_t number[16];
    std::size_t digits = 1;
    for (std::uint32_t rest = size / 10; rest != 0; rest /= 10) ++digits;
    number[digits] = L'\0';
    for (std::uint32_t rest = size; digits > 0; rest /= 10)
        number[--digits] = static_cast<wchar_t>(L'0' + rest % 10);
    if (length == 0 || length >= 32768 || !SetEnvironmentVariableW(TRIAL_SETTING, L"1") ||
        !SetEnvironmentVariableW(L"OMP_NUM_THREADS", number))
        return false;
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = start.hStdOutput = start.hStdError = null;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(path, GetCommandLineW(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child))
        return false;
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    bool const got = GetExitCodeProcess(child.hProcess, &code) != 0;
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return got && code == TRIAL_FORMED;
}

// The line, and the end of the program.
[[noreturn]] void report(trial_record const& r, bool tried, char const* why_untried) {
    report_refusal(program_name, r, tried, why_untried);
}

// The search, child by child, then the line.
[[noreturn]] void search_and_report(trial_record r) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE const null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherited, OPEN_EXISTING, 0, nullptr);
    if (null == INVALID_HANDLE_VALUE) report(r, false, "no further run of the program could be started");
    // A child that crashes must not stop at a dialog of the system's.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    trial_record const before = r;
    for (std::uint32_t size = next_trial(r.search); size != 0; size = next_trial(r.search)) {
        r.search = after_trial(r.search, size, forms_in_a_trial(size, null), 0);
    }
    // Not even one thread's team formed beside this run, whose threads
    // still hold what they took (under Wine, the server's connections
    // every process shares): the trials could not tell.
    if (r.search.formed == 0)
        report(before, false, "no smaller team formed beside the threads this run still holds");
    report(r, true, "");
}

DWORD WINAPI search_thread(void* record) {
    search_and_report(*static_cast<trial_record*>(record));
}

// An attempt to form the team failed: the first run's, or a trial's.
[[noreturn]] void attempt_failed(failure kind, std::uint32_t detail, bool on_a_thread_of_its_own) {
    forming.store(false);
    if (trial_size != 0) _exit(TRIAL_FAILED);
    // One report, whichever thread fails first.
    if (reporting.exchange(true)) {
        for (;;) Sleep(INFINITE);
    }
    // Where the last thread asked for is the one refused, the forming
    // thread and the others are the team that formed: as many as were asked.
    std::uint32_t const asked = threads_asked.load();
    static trial_record r;
    r.requested = requested_team();
    r.search = search_after_failure(r.requested, kind == failure::stack_overflow ? 0 : asked);
    r.first = kind;
    r.detail = detail;
    r.made = asked;
    // A stack that overflowed has only its guarantee left: the search runs
    // on a thread of its own where one can be made.
    if (on_a_thread_of_its_own) {
        HANDLE const searcher = CreateThread(nullptr, 1 << 20, search_thread, &r, 0, nullptr);
        // Where the search cannot go on beside this thread's overflow (as
        // 64-bit Wine has it), the line still comes.
        if (searcher != nullptr && WaitForSingleObject(searcher, SEARCH_TIME_LIMIT_MS) == WAIT_TIMEOUT)
            report(r, false, "the trials did not end within two minutes");
    }
    search_and_report(r);
}

LONG CALLBACK on_exception(EXCEPTION_POINTERS* e) {
    DWORD const code = e->ExceptionRecord->ExceptionCode;
    if (!forming.load() || GetCurrentThreadId() != forming_thread) return EXCEPTION_CONTINUE_SEARCH;
    if (code == EXCEPTION_STACK_OVERFLOW) attempt_failed(failure::stack_overflow, 0, true);
    if (code == EXCEPTION_ACCESS_VIOLATION) attempt_failed(failure::crashed, SIGSEGV, true);
    return EXCEPTION_CONTINUE_SEARCH;
}

void on_exit() {
    // The runtime ends the process itself where it gives up.
    if (forming.load()) attempt_failed(failure::runtime_exit, 0, false);
}

}  // namespace

void watch_team_forming(char const* program, char**) {
    program_name = program;
    // Before the team, on the one thread there is.
    char const* const trial = std::getenv("PARSUM_TEAM_TRIAL");               // NOLINT(concurrency-mt-unsafe)
    std::uint64_t const size = team_size_of(std::getenv("OMP_NUM_THREADS"));  // NOLINT(concurrency-mt-unsafe)
    if (trial != nullptr && trial[0] == '1' && trial[1] == '\0' && size != 0 && size <= LARGEST_TRIAL)
        trial_size = static_cast<std::uint32_t>(size);
    ULONG guarantee = GUARANTEED_STACK;
    SetThreadStackGuarantee(&guarantee);
    AddVectoredExceptionHandler(1, on_exception);
    std::atexit(on_exit);
}

void team_forming_begins() {
    forming_thread = GetCurrentThreadId();
    threads_asked.store(0);
    forming.store(true);
}

void team_formed() {
    forming.store(false);
    if (trial_size != 0) _exit(TRIAL_FORMED);
}
