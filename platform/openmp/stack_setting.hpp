#pragma once

#include <cstdint>
#include <optional>

// How each OpenMP runtime reads its threads' stack size from the
// environment, and so what it asks the system for when it creates a thread.
// Each rule is a pure function of the environment it is handed, so that the
// tests can give either runtime's rule any environment; the program calls
// its own runtime's, runtime_stack_request. What a thread then reserves of
// the address space is the system's rule (posix_thread_reserve and
// windows_thread_reserve, team_resources.hpp).

// What a runtime asks for the stack of its k-th new thread (k from 1):
// bytes + growth x k, or the system's default for a new thread where bytes
// is absent.
struct stack_request {
    std::optional<std::uint64_t> bytes;
    std::uint64_t growth;
};

// The environment as a runtime reads it: a variable's value, null where unset.
using environment = char const* (*)(char const* name);

// The least stack LLVM's runtime gives a thread: a smaller setting is raised to it.
inline constexpr std::uint64_t LLVM_LEAST_STACK = std::uint64_t{16} << 10;

// The least stack glibc takes for a thread on x86 (PTHREAD_STACK_MIN; 64-bit
// ARM's is 128 KiB): a smaller one is refused, and GCC's runtime then keeps
// its default.
inline constexpr std::uint64_t X86_PTHREAD_STACK_MIN = std::uint64_t{16} << 10;

// GCC's runtime (libgomp). OMP_STACKSIZE, or where that is unset or not of
// its form GOMP_STACKSIZE: spaces (isspace) around, a number as strtoul reads
// it (a sign allowed, a minus wrapping round), then at most one of B, K, M or
// G in either case (K where none), in an unsigned long of largest. A setting
// of the form below least, the system's least stack (0 among them), is
// refused by the system and leaves the default; GOMP_STACKSIZE is then not
// read at all.
stack_request gnu_stack_request(environment env, std::uint64_t largest, std::uint64_t least);

// LLVM's runtime (libomp). The first of KMP_STACKSIZE, GOMP_STACKSIZE and
// OMP_STACKSIZE that is set, even where its value is not of the form, which
// then leaves the default: spaces and tabs around the number and between it
// and its unit, one of B, K, M, G, T, P, E, Z or Y in either case, a B
// after any but B allowed ("512MB"); bytes where KMP_STACKSIZE has no unit, KiB where
// the others have none. Below LLVM_LEAST_STACK it takes that; beyond
// 2^63 - 1, that. Its default is RLIMIT_STACK's soft limit (stack_limit,
// nullopt where unlimited), at most 64 MiB. Each thread's stack is then 1024
// bytes more, and 128 more for each thread before it.
stack_request llvm_stack_request(environment env, std::optional<std::uint64_t> stack_limit);

// What this build's runtime asks for, from the process's environment. Read
// before main's team exists, while this is the only thread.
stack_request runtime_stack_request();

// What this build's runtime's team start takes of the forking thread's stack
// for each member, 0 where it takes none that grows with the team; and what
// its calls take of it besides, below the frame of the bound's caller, where
// a library's first call takes lazy_binding_bytes while it is resolved.
std::uint64_t runtime_fork_stack_per_member();
std::uint64_t runtime_fork_stack_calls(std::uint64_t lazy_binding_bytes);
