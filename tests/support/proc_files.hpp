#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Reading other processes from /proc: what the tests watch a program by.
// A process that has gone reads as empty.

// Every process there is now.
std::vector<pid_t> all_processes();

// A process's or thread's ("PID/task/TID") stat fields after the
// parenthesised name, which may hold spaces: [0] is the state (field 3 of
// proc(5)), [1] the parent, [2] the process group, [11] utime, [12] stime.
std::vector<std::string> stat_fields(std::string const& pid_or_task);

// Whether it exists and has not yet ended (a zombie has ended).
bool is_running(pid_t pid);

// Its command line, arguments separated by spaces.
std::string command_line(pid_t pid);

// Whether its environment holds exactly this NAME=value entry.
bool has_environment_entry(pid_t pid, std::string const& entry);

// Where its descriptor fd leads ("pipe:[123]", "/dev/pts/1", ...).
std::string descriptor_target(pid_t pid, int fd);

// Its open descriptors.
std::vector<int> descriptors(pid_t pid);

// The bytes it has passed to write calls so far (wchar of /proc/PID/io).
long long characters_written(pid_t pid);

// The first line of /proc/<path>.
std::string proc_line(std::string const& path);
