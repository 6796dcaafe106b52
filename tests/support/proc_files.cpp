/*
 * Answers questions about other processes by parsing /proc text, directory listings and links
 * afresh on each call, with no state kept between calls. The single-line files go through
 * proc_line, and stat_fields splits such a line for is_running. A file or link that cannot be
 * opened gives an empty string or list, false or -1, so callers need no check beforehand that the
 * process still exists.
 */
#include "proc_files.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace {

std::string proc_path(pid_t pid) {
    return "/proc/" + std::to_string(pid);
}

// /proc also lists names such as "self" and "meminfo"; this check keeps them away from std::stoi,
// which throws on text without a leading number.
bool is_number(std::string const& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::vector<pid_t> all_processes() {
    std::vector<pid_t> pids;
    std::error_code ignored;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::string const name = entry.path().filename().string();
        if (is_number(name)) pids.push_back(std::stoi(name));
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::string proc_line(std::string const& path) {
    std::ifstream file("/proc/" + path);
    std::string line;
    std::getline(file, line);
    return line;
}

std::vector<std::string> stat_fields(std::string const& pid_or_task) {
    std::string const line = proc_line(pid_or_task + "/stat");
    std::vector<std::string> fields;
    // The name may itself hold ')', so the last one ends it: "42 (a) b) S 1 42" gives "S", "1",
    // "42".
    std::string::size_type const name_end = line.rfind(')');
    if (name_end == std::string::npos) return fields;
    std::istringstream rest(line.substr(name_end + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

bool is_running(pid_t pid) {
    std::vector<std::string> const fields = stat_fields(std::to_string(pid));
    return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

std::string command_line(pid_t pid) {
    std::string command = proc_line(std::to_string(pid) + "/cmdline");
    // The kernel ends each argument with a NUL, so "ls\0-l\0" becomes "ls -l " with a trailing
    // space.
    std::replace(command.begin(), command.end(), '\0', ' ');
    return command;
}

bool has_environment_entry(pid_t pid, std::string const& entry) {
    std::ifstream environment(proc_path(pid) + "/environ");
    for (std::string variable; std::getline(environment, variable, '\0');) {
        // The whole entry is compared, so "A=1" does not match "A=12".
        if (variable == entry) return true;
    }
    return false;
}

std::string descriptor_target(pid_t pid, int fd) {
    std::error_code ignored;
    return std::filesystem::read_symlink(proc_path(pid) + "/fd/" + std::to_string(fd), ignored).string();
}

std::vector<int> descriptors(pid_t pid) {
    std::vector<int> fds;
    std::error_code ignored;
    for (auto const& entry : std::filesystem::directory_iterator(proc_path(pid) + "/fd", ignored)) {
        std::string const name = entry.path().filename().string();
        if (is_number(name)) fds.push_back(std::stoi(name));
    }
    return fds;
}

long long characters_written(pid_t pid) {
    std::ifstream io(proc_path(pid) + "/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value) {
        if (key == "wchar:") return value;
    }
    // -1 tells an unreadable count from a process that has written nothing, which gives 0.
    return -1;
}
