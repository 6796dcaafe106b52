#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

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
// How long the search may take on a thread of its own, for the thread whose
// stack overflowed to wait: far longer than any search has taken.
constexpr DWORD SEARCH_TIME_LIMIT_MS = 120 * 1000;
// Room for the handler on a thread whose stack overflowed.
constexpr ULONG GUARANTEED_STACK = 64 * 1024;
// A trial whose thread count has not moved for this long has stalled: under
// Wine a process that runs out of descriptors as it makes a thread neither
// forms its team nor ends. How often the count is read.
constexpr DWORD TRIAL_STALL_MS = 5000;
constexpr DWORD TRIAL_POLL_MS = 100;
// The threads the process had before the team began to form, which the
// search leaves alone; beyond that many, it ends none.
constexpr std::size_t KNOWN_THREADS = 64;

char const* program_name = "";
std::atomic<bool> forming{false};
std::atomic<bool> reporting{false};
DWORD forming_thread = 0;
// In a trial (a child the bound started): the size it tries.
std::uint32_t trial_size = 0;

// The team the runtime asks for, read before it forms (a handler may call
// nothing of the runtime's): the setting where the runtime takes it, else
// its default, a thread for each processor the process may run on.
std::uint64_t requested_team() {
    std::uint64_t const set = team_size_of(std::getenv("OMP_NUM_THREADS"));  // NOLINT(concurrency-mt-unsafe)
    if (set != 0) return set;
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    std::uint64_t count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
        for (; process != 0; process &= process - 1) ++count;
    }
    return count > 0 ? count : 1;
}
std::uint64_t requested = 0;

DWORD threads_before[KNOWN_THREADS];
std::size_t threads_before_count = 0;
bool threads_before_known = false;

// The threads of this process now, each given to each(id); false where the
// system gives no list.
template <typename Each>
bool for_each_thread(Each const& each) {
    HANDLE const list = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (list == INVALID_HANDLE_VALUE) return false;
    DWORD const self = GetCurrentProcessId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(list, &entry); more; more = Thread32Next(list, &entry)) {
        if (entry.th32OwnerProcessID == self) each(entry.th32ThreadID);
        entry.dwSize = sizeof entry;
    }
    CloseHandle(list);
    return true;
}

void note_threads_before() {
    threads_before_count = 0;
    threads_before_known = for_each_thread([](DWORD id) {
        if (threads_before_count < KNOWN_THREADS) threads_before[threads_before_count] = id;
        ++threads_before_count;
    });
    threads_before_known = threads_before_known && threads_before_count <= KNOWN_THREADS;
}

// Ends the threads the failed team made, as exec ends them on POSIX: they
// hold what the trials need (under Wine, the server's descriptors every
// process shares), and Windows keeps them while this process lives. Each
// waits in the runtime for a team that never forms. The calling thread and
// the one that formed the team are kept.
void end_the_teams_threads() {
    if (!threads_before_known) return;
    DWORD const self = GetCurrentThreadId();
    for_each_thread([self](DWORD id) {
        if (id == self || id == forming_thread) return;
        for (std::size_t i = 0; i < threads_before_count; ++i) {
            if (threads_before[i] == id) return;
        }
        HANDLE const thread = OpenThread(THREAD_TERMINATE | SYNCHRONIZE, FALSE, id);
        if (thread == nullptr) return;
        if (TerminateThread(thread, 1)) WaitForSingleObject(thread, TRIAL_STALL_MS);
        CloseHandle(thread);
    });
}

// The threads a process has now, 0 where it cannot be read.
DWORD threads_of(DWORD process) {
    HANDLE const list = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (list == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD found = 0;
    for (BOOL more = Process32FirstW(list, &entry); more; more = Process32NextW(list, &entry)) {
        if (entry.th32ProcessID == process) {
            found = entry.cntThreads;
            break;
        }
    }
    CloseHandle(list);
    return found;
}

// How a trial ended: its team formed, or not, with the team its threads
// suggest where it stalled (0: none).
struct trial_outcome {
    bool formed;
    std::uint32_t guess;
};

// Waits for a trial; one whose threads stop growing before it ends has
// stalled and is ended, as a team that did not form, the threads it made by
// then (but the one that forms) the guess of the largest.
trial_outcome wait_for_trial(PROCESS_INFORMATION const& child) {
    DWORD threads = 0;
    DWORD still = 0;
    while (WaitForSingleObject(child.hProcess, TRIAL_POLL_MS) == WAIT_TIMEOUT) {
        DWORD const now = threads_of(child.dwProcessId);
        still = now == threads ? still + TRIAL_POLL_MS : 0;
        threads = now;
        if (still >= TRIAL_STALL_MS) {
            TerminateProcess(child.hProcess, TRIAL_FAILED);
            WaitForSingleObject(child.hProcess, INFINITE);
            return {false, threads > 1 ? static_cast<std::uint32_t>(threads - 1) : 0};
        }
    }
    DWORD code = 0;
    if (GetExitCodeProcess(child.hProcess, &code) == 0) return {false, 0};
    return {trial_formed(code), trial_guess(code)};
}

// Whether a team of size members forms in a fresh run of the program.
trial_outcome forms_in_a_trial(std::uint32_t size, HANDLE null) {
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
        return {false, 0};
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = start.hStdOutput = start.hStdError = null;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(path, GetCommandLineW(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child))
        return {false, 0};
    trial_outcome const outcome = wait_for_trial(child);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return outcome;
}

// The line, and the end of the program.
[[noreturn]] void report(trial_record const& r, bool tried, char const* why_untried) {
    report_refusal(program_name, r, tried, why_untried);
}

// The search, child by child, then the line.
[[noreturn]] void search_and_report(trial_record r) {
    end_the_teams_threads();
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE const null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherited, OPEN_EXISTING, 0, nullptr);
    if (null == INVALID_HANDLE_VALUE) report(r, false, "no further run of the program could be started");
    // A child that crashes must not stop at a dialog of the system's.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    trial_record const before = r;
    for (std::uint32_t size = next_trial(r.search); size != 0; size = next_trial(r.search)) {
        trial_outcome const outcome = forms_in_a_trial(size, null);
        r.search = after_trial(r.search, size, outcome.formed, outcome.guess);
    }
    // Not even one thread's team formed beside this run, whose threads
    // may still hold what they took where they could not be ended: the
    // trials could not tell.
    if (r.search.formed == 0) report(before, false, "no smaller team formed in a trial beside this run");
    report(r, true, "");
}

DWORD WINAPI search_thread(void* record) {
    search_and_report(*static_cast<trial_record*>(record));
}

// An attempt to form the team failed: the first run's, or a trial's.
[[noreturn]] void attempt_failed(failure kind, std::uint32_t detail, bool on_a_thread_of_its_own) {
    forming.store(false);
    // A trial's own count goes back in its exit code: the search tries it next.
    if (trial_size != 0) _exit(static_cast<int>(trial_failed_code(first_guess(kind, threads_asked.load()))));
    // One report, whichever thread fails first.
    if (reporting.exchange(true)) {
        for (;;) Sleep(INFINITE);
    }
    // Where the last thread asked for is the one refused, the forming
    // thread and the others are the team that formed: as many as were asked.
    std::uint32_t const asked = threads_asked.load();
    static trial_record r;
    r.requested = requested;
    r.search = search_after_failure(r.requested, first_guess(kind, asked));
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
    if (trial_size == 0) {
        requested = requested_team();
        note_threads_before();
    }
    threads_asked.store(0);
    forming.store(true);
}

void team_formed() {
    forming.store(false);
    if (trial_size != 0) _exit(TRIAL_FORMED);
}
