#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "team_bound.hpp"
#include "team_limits.hpp"
#include "team_search.hpp"
#include "thread_creation.hpp"

namespace {

// Set before the clock; read by the signal handler and the exit handler.
char const* program_name = "";
char** arguments = nullptr;
std::atomic<bool> forming{false};
pid_t forming_thread = 0;
std::uintptr_t forming_frame = 0;
sigset_t original_mask;

// A trial: the run the bound started to try one team size; its record, read
// from the descriptor that carries it from run to run.
bool in_trial = false;
trial_record record;
std::uint32_t trial_size = 0;
// The first run's team, read before it forms.
std::uint64_t requested = 0;
// The file the program was started from, as it was at start: a trial runs
// that image, not whatever the path names by then.
dev_t image_device = 0;
ino_t image_inode = 0;

constexpr int WATCHED_SIGNALS[] = {SIGSEGV, SIGBUS, SIGABRT};
struct sigaction previous_action[std::size(WATCHED_SIGNALS)];
stack_t previous_stack;
// A stack for the handler, as the forming thread's own may be what
// overflowed: static, as the program allocates nothing, and small, as every
// byte of it is address space the team's stacks do not get.
alignas(64) char signal_stack[32 * 1024];

// The descriptor that carries the record: the highest the process may open,
// which each run finds again without a word in its environment or command
// line, so that every trial's stack starts where the first run's did.
int record_descriptor() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < 8) return -1;
    return files.rlim_cur > 1024 ? 1023 : static_cast<int>(files.rlim_cur) - 1;
}

// The record as this program writes it, behind a mark of its own.
constexpr char TRIAL_MARK[] = "parsum team trial";
struct stored_record {
    char mark[sizeof TRIAL_MARK];
    trial_record record;
};

// The record where this run is a trial: a sealable memfd, which no user's
// descriptor is by chance, holding the mark.
bool trial_record_here(trial_record* r) {
    int const fd = record_descriptor();
    if (fd < 0 || fcntl(fd, F_GET_SEALS) < 0) return false;
    stored_record stored{};
    if (pread(fd, &stored, sizeof stored, 0) != static_cast<ssize_t>(sizeof stored) ||
        std::memcmp(stored.mark, TRIAL_MARK, sizeof TRIAL_MARK) != 0)
        return false;
    *r = stored.record;
    return true;
}

// The record for the next run: in a trial, into the memfd it found; in the
// first run, into one of its own, put in place of whatever the descriptor
// held, never into a file of the user's.
bool write_record(trial_record const& r) {
    int const fd = record_descriptor();
    if (fd < 0) return false;
    if (!in_trial) {
        int const made = memfd_create("parsum-team-trial", MFD_ALLOW_SEALING);
        if (made < 0) return false;
        if (made != fd && (dup2(made, fd) < 0 || close(made) != 0)) return false;
    }
    stored_record stored{};
    std::memcpy(stored.mark, TRIAL_MARK, sizeof TRIAL_MARK);
    stored.record = r;
    return pwrite(fd, &stored, sizeof stored, 0) == static_cast<ssize_t>(sizeof stored);
}

// The team the runtime asks for, read before it forms (a handler may call
// nothing of the runtime's, whose start-up may hold its own lock): the
// setting where the runtime takes it, else its default, a thread for each
// processor the process may run on.
// Whether OMP_NUM_THREADS holds a text the runtime does not take, read
// before the team forms.
bool setting_not_taken = false;

std::uint64_t requested_team() {
    std::uint64_t const set = team_size_of(std::getenv("OMP_NUM_THREADS"));  // NOLINT(concurrency-mt-unsafe)
    if (set != 0) return set;
    cpu_set_t cpus;
    int const count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    return count > 0 ? static_cast<std::uint64_t>(count) : 1;
}

// The user's standard error kept aside, and /dev/null in its place, so that
// the trials' runtimes do not repeat what the first run's has said. Where
// no copy can be kept (a short descriptor table), it stays as it is: the
// line must reach it. The copy never takes the record's descriptor.
std::int32_t set_standard_error_aside() {
    if (fcntl(STDERR_FILENO, F_GETFD) < 0) return STANDARD_ERROR_CLOSED;
    int saved = fcntl(STDERR_FILENO, F_DUPFD, 3);
    if (saved >= 0 && saved == record_descriptor()) {
        int const other = fcntl(saved, F_DUPFD, 3);
        close(saved);
        saved = other;
    }
    if (saved < 0) return STANDARD_ERROR_IN_PLACE;
    int const null = open("/dev/null", O_WRONLY);
    if (null >= 0 && null != STDERR_FILENO) {
        dup2(null, STDERR_FILENO);
        close(null);
    }
    return saved;
}

void restore_standard_error(std::int32_t saved) {
    if (saved == STANDARD_ERROR_IN_PLACE) return;
    if (saved < 0) {
        close(STDERR_FILENO);
        return;
    }
    dup2(saved, STDERR_FILENO);
    close(saved);
}

// The line, and the end of the program: after the last trial, or where no
// further trial could start.
[[noreturn]] void report(trial_record const& r, bool tried, char const* why_untried) {
    int const fd = record_descriptor();
    if (fd >= 0 && fcntl(fd, F_GET_SEALS) >= 0) close(fd);
    restore_standard_error(r.saved_error);
    report_refusal(program_name, r, tried, why_untried);
}

// The team size of the next run, written into OMP_NUM_THREADS in place, so
// that its runtime starts as a run asked for that size would; where the
// setting has too few digits, or none, the trial sets the size itself. A
// text the runtime does not take stays as it is: the runtime reads it as
// the first run's did ("1e3" made "8e3" would be another setting).
void size_next_run(std::uint32_t size) {
    char const name[] = "OMP_NUM_THREADS=";
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        bool same = true;
        for (std::size_t i = 0; i + 1 < sizeof name && same; ++i) same = (*e)[i] == name[i];
        if (same) {
            if (team_size_of(*e + sizeof name - 1) != 0) write_first_team_size(*e + sizeof name - 1, size);
            return;
        }
    }
}

// The path the program was started by, from the auxiliary vector (which
// holds the string's address as an integer); null where it gives none.
char const* started_path() {
    return reinterpret_cast<char const*>(getauxval(AT_EXECFN));  // NOLINT(performance-no-int-to-ptr)
}

// The next trial, or the run that reports, exec'd in place of this one:
// that ends every thread this run has and keeps its pid, limits, cgroup,
// namespaces and command line, and its environment as long as it was. Safe
// in a signal handler.
[[noreturn]] void go_on(trial_record const& r) {
    // Back to the mask the program started with: a handler's own signal
    // stays blocked across exec otherwise.
    pthread_sigmask(SIG_SETMASK, &original_mask, nullptr);
    if (std::uint32_t const next = next_trial(r.search); next != 0) size_next_run(next);
    if (write_record(r)) {
        // The path it was started by, so that the trial's stack holds the
        // same strings, where it still names the image that runs; else the
        // kernel's link to that image (a package upgrade may have renamed
        // another file over the path meanwhile).
        char const* const started_as = started_path();
        struct stat now {};
        if (started_as != nullptr && stat(started_as, &now) == 0 && now.st_dev == image_device &&
            now.st_ino == image_inode)
            execve(started_as, arguments, environ);
        execve("/proc/self/exe", arguments, environ);
        if (started_as != nullptr && image_inode == 0) execve(started_as, arguments, environ);
    }
    report(r, next_trial(r.search) == 0,
           "no further run of the program could be started to try a smaller one");
}

// An attempt to form the team failed: the first run's, or a trial's.
[[noreturn]] void attempt_failed(failure kind, std::uint32_t detail) {
    forming.store(false);
    // Where the last thread asked for is the one refused, the forming
    // thread and the others are the team that formed: as many as were asked.
    std::uint32_t const asked = threads_asked.load();
    std::uint32_t const guess = first_guess(kind, asked);
    trial_record r = record;
    if (in_trial) {
        r.search = after_trial(r.search, trial_size, false, guess);
    } else {
        r.requested = requested;
        r.search = search_after_failure(r.requested, guess);
        r.first = kind;
        r.detail = detail;
        r.made = asked;
        if (failed_on_the_setting(kind, asked, setting_not_taken)) {
            r.saved_error = STANDARD_ERROR_IN_PLACE;
            report(r, false,
                   "the runtime does not take OMP_NUM_THREADS's text and failed as it started, before asking "
                   "for a thread: its own message above says why");
        }
        r.saved_error = set_standard_error_aside();
    }
    go_on(r);
}

// The stack pointer where the fault came, 0 where this build cannot tell.
std::uintptr_t stack_pointer_of(void const* context) {
    auto const* const c = static_cast<ucontext_t const*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(c->uc_mcontext.gregs[REG_RSP]);
#elif defined(__i386__)
    return static_cast<std::uintptr_t>(c->uc_mcontext.gregs[REG_ESP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(c->uc_mcontext.sp);
#else
    static_cast<void>(c);
    return 0;
#endif
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
    // A fault of the forming thread while it forms the team, or the
    // runtime's abort on any thread then (abort raises it in the process
    // itself): the attempt failed.
    bool const aborted = signal == SIGABRT && info->si_code == SI_TKILL && info->si_pid == getpid();
    bool const faulted = signal != SIGABRT && info->si_code > 0 && gettid() == forming_thread;
    bool const ours = forming.load() && (aborted || faulted);
    if (ours) {
        failure const kind = signal == SIGABRT ? failure::runtime_abort
                             : stack_overflowed(reinterpret_cast<std::uintptr_t>(info->si_addr),
                                                stack_pointer_of(context), forming_frame)
                                 ? failure::stack_overflow
                                 : failure::crashed;
        attempt_failed(kind, static_cast<std::uint32_t>(signal));
    }
    // Anything else is left to what was there before: a fault comes again
    // as the instruction runs again, a sent signal is sent again.
    sigaltstack(&previous_stack, nullptr);
    for (std::size_t i = 0; i < std::size(WATCHED_SIGNALS); ++i) {
        if (WATCHED_SIGNALS[i] == signal) sigaction(signal, &previous_action[i], nullptr);
    }
    if (info->si_code <= 0) raise(signal);
}

void on_exit() {
    // The runtime ends the process itself where it gives up (libgomp's
    // "Out of memory allocating ...").
    if (forming.load()) attempt_failed(failure::runtime_exit, 0);
}

}  // namespace

void watch_team_forming(char const* program, char** argv) {
    program_name = program;
    arguments = argv;
    // A trial runs the program as usual, its team the size it tries; the
    // run that has no size left to try reports.
    if (trial_record_here(&record)) {
        // A size beyond what the pools it shares leave is not tried: it
        // counts as one that fails, and the line says so.
        std::uint32_t left = 0;
        std::uint32_t const room = trial_room(left);
        for (trial_size = next_trial(record.search); trial_size > room;
             trial_size = next_trial(record.search)) {
            record.search = after_trial(record.search, trial_size, false, 0);
            record.room = room;
            record.left = left;
        }
        if (trial_size == 0) report(record, true, "");
        in_trial = true;
    }
    // The image that runs, as the kernel links it: its path may already name
    // another file. Where /proc is hidden, the path is all there is.
    struct stat image {};
    char const* const started_as = started_path();
    if (stat("/proc/self/exe", &image) == 0 || (started_as != nullptr && stat(started_as, &image) == 0)) {
        image_device = image.st_dev;
        image_inode = image.st_ino;
    }
    pthread_sigmask(SIG_SETMASK, nullptr, &original_mask);
    stack_t alternate{};
    alternate.ss_sp = signal_stack;
    alternate.ss_size = sizeof signal_stack;
    sigaltstack(&alternate, &previous_stack);
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(WATCHED_SIGNALS); ++i) {
        sigaction(WATCHED_SIGNALS[i], &action, &previous_action[i]);
    }
    std::atexit(on_exit);
}

void team_forming_begins() {
    forming_thread = gettid();
    forming_frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (!in_trial) {
        requested = requested_team();
        char const* const setting = std::getenv("OMP_NUM_THREADS");  // NOLINT(concurrency-mt-unsafe)
        setting_not_taken = setting != nullptr && team_size_of(setting) == 0;
    }
    threads_asked.store(0);
    // A watched signal blocked by whoever started the program would end it
    // at a fault without the handler: unblocked while the team forms.
    sigset_t watched;
    sigemptyset(&watched);
    for (int signal : WATCHED_SIGNALS) sigaddset(&watched, signal);
    pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
    forming.store(true);
    // A trial's size, where the setting's digits could not carry it, set in
    // the window: a runtime that fails as it starts fails the trial.
    if (in_trial &&
        team_size_of(std::getenv("OMP_NUM_THREADS")) != trial_size)  // NOLINT(concurrency-mt-unsafe)
        omp_set_num_threads(static_cast<int>(trial_size));
}

void team_formed() {
    forming.store(false);
    pthread_sigmask(SIG_SETMASK, &original_mask, nullptr);
    if (!in_trial) return;
    trial_record next = record;
    next.search = after_trial(record.search, trial_size, true, 0);
    go_on(next);
}
