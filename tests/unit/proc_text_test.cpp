#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "line_reader.hpp"
#include "proc_text.hpp"

namespace {

constexpr std::uint64_t GIB = std::uint64_t{1} << 30;

TEST(ProcText, LimitValues) {
    EXPECT_EQ(limit_value("max"), UNLIMITED);  // a cgroup without a limit
    EXPECT_EQ(limit_value("4194304"), 4194304u);
    EXPECT_EQ(limit_value("  32768 "), 32768u);
    EXPECT_EQ(limit_value(""), UNLIMITED);    // an empty file
    EXPECT_EQ(limit_value("-1"), UNLIMITED);  // never wrapped round to a huge limit
    EXPECT_EQ(left_of(10, 3), 7u);
    EXPECT_EQ(left_of(10, 30), 0u);
    EXPECT_EQ(left_of(UNLIMITED, 30), UNLIMITED);
}

TEST(ProcText, LoadavgThreads) {
    EXPECT_EQ(loadavg_threads("0.52 0.58 0.59 2/1234 56789"), 1234u);
    EXPECT_EQ(loadavg_threads("0.00 0.01 0.05 1/98765 4"), 98765u);
    EXPECT_EQ(loadavg_threads("no such field"), 0u);
    EXPECT_EQ(loadavg_threads("0.1 0.1 0.1 2/ 5"), 0u);
}

struct MappingCase {
    const char* what;
    const char* line;
    std::uint64_t from, to;
    bool parses;
    bool stack;
};

TEST(ProcText, MapsLines) {
    MappingCase const cases[] = {
        {"program", "55d0c0000000-55d0c0021000 r--p 00000000 08:01 1234   /usr/bin/parsum64", 0x55d0c0000000,
         0x55d0c0021000, true, false},
        {"stack", "7ffd4a1f0000-7ffd4a212000 rw-p 00000000 00:00 0                          [stack]",
         0x7ffd4a1f0000, 0x7ffd4a212000, true, true},
        {"i386", "f7f00000-f7f21000 rw-p 00000000 00:00 0", 0xf7f00000, 0xf7f21000, true, false},
        {"no range", "garbage", 0, 0, false, false},
        {"no end", "1000- r--p", 0, 0, false, false},
        {"end before start", "2000-1000 r--p 00000000 00:00 0", 0, 0, false, false},
        {"the tail of a long line", "pppppppppppppppp/very/long/path", 0, 0, false, false},
    };
    for (MappingCase const& c : cases) {
        mapping m{1, 2, false};
        ASSERT_EQ(parse_mapping(c.line, &m), c.parses) << c.what;
        if (!c.parses) continue;
        EXPECT_EQ(m.from, c.from) << c.what;
        EXPECT_EQ(m.to, c.to) << c.what;
        EXPECT_EQ(m.stack, c.stack) << c.what;
    }
}

TEST(ProcText, CgroupLines) {
    struct {
        const char* line;
        const char* path;  // null for a line without the pids controller's cgroup
        int version;
    } const cases[] = {
        {"0::/user.slice/user-1000.slice/session-2.scope", "/user.slice/user-1000.slice/session-2.scope", 2},
        {"0::/", "/", 2},
        {"4:pids:/system.slice/docker-abc.scope", "/system.slice/docker-abc.scope", 1},
        {"7:cpu,pids,memory:/a/b", "/a/b", 1},
        {"9:memory,pids:/a", "/a", 1},
        {"3:cpu,cpuacct:/a", nullptr, 0},
        {"5:pidsx:/a", nullptr, 0},
        {"1:name=systemd:/user.slice", nullptr, 0},
        {"2::/a", nullptr, 0},  // only hierarchy 0 is the unified one
        {"garbage", nullptr, 0},
    };
    for (auto const& c : cases) {
        int version = 0;
        char const* const path = cgroup_pids_path(c.line, &version);
        if (c.path == nullptr) {
            EXPECT_EQ(path, nullptr) << c.line;
            continue;
        }
        ASSERT_NE(path, nullptr) << c.line;
        EXPECT_STREQ(path, c.path) << c.line;
        EXPECT_EQ(version, c.version) << c.line;
    }
}

TEST(ProcText, CgroupAncestorsUpToTheRoot) {
    char path[] = "/user.slice/user-1000.slice/session-2.scope";
    std::vector<std::string> seen{path};
    while (cgroup_parent(path)) seen.emplace_back(path);
    EXPECT_EQ(seen, (std::vector<std::string>{"/user.slice/user-1000.slice/session-2.scope",
                                              "/user.slice/user-1000.slice", "/user.slice", "/"}));
    char root[] = "/";
    EXPECT_FALSE(cgroup_parent(root));
}

TEST(ProcText, StatusLines) {
    EXPECT_EQ(status_value("Uid:\t1000\t1001\t1002\t1003", "Uid:", 10), 1000u);  // the real uid
    EXPECT_EQ(status_value("Threads:\t17", "Threads:", 10), 17u);
    EXPECT_EQ(status_value("CapEff:\t000001ffffffffff", "CapEff:", 16), 0x1ffffffffffu);
    EXPECT_EQ(status_value("CapEff:\t0000000000000000", "CapEff:", 16), 0u);
    EXPECT_EQ(status_value("Tgid:\t5", "Uid:", 10), UNLIMITED);
    EXPECT_EQ(status_value("Uid:", "Uid:", 10), UNLIMITED);
    EXPECT_EQ(status_value("Uidx:\t5", "Uid:", 10), UNLIMITED);
}

TEST(ProcText, CapabilitiesThatLiftTheProcessLimit) {
    EXPECT_TRUE(capabilities_pass_nproc(0x1ffffffffff));            // root's full set
    EXPECT_TRUE(capabilities_pass_nproc(std::uint64_t{1} << 21));   // CAP_SYS_ADMIN
    EXPECT_TRUE(capabilities_pass_nproc(std::uint64_t{1} << 24));   // CAP_SYS_RESOURCE
    EXPECT_FALSE(capabilities_pass_nproc(std::uint64_t{1} << 23));  // CAP_SYS_NICE
    EXPECT_FALSE(capabilities_pass_nproc(0));
}

TEST(ProcText, UsablePidsAndAddressSpace) {
    EXPECT_EQ(usable_pids(32768), 32468u);  // 300 to 32767
    EXPECT_EQ(usable_pids(4194304), 4194004u);
    EXPECT_EQ(usable_pids(100), 0u);
    EXPECT_EQ(usable_pids(UNLIMITED), UNLIMITED);
    // A machine as this one: threads-max 192000, pid_max 32768, 1234 threads running.
    EXPECT_EQ(system_threads_left(192000, 32768, 1234), 31234u);
    EXPECT_EQ(system_threads_left(20000, 4194304, 1234), 18766u);  // threads-max binds
    EXPECT_EQ(system_threads_left(UNLIMITED, UNLIMITED, 1234), UNLIMITED);
    EXPECT_EQ(system_threads_left(1000, 32768, 5000), 0u);
    EXPECT_EQ(address_space_32_bit("x86_64"), 4 * GIB);
    EXPECT_EQ(address_space_32_bit("aarch64"), 4 * GIB);
    EXPECT_EQ(address_space_32_bit("i686"), 3 * GIB);
    EXPECT_EQ(address_space_32_bit(""), 3 * GIB);
}

// --- the line reader, over files ---

class LineReader : public testing::Test {
  protected:
    void TearDown() override {
        if (!path_.empty()) unlink(path_.c_str());
    }
    std::string const& file_of(std::string const& text) {
        char name[] = "/tmp/parsum-lines-XXXXXX";
        int const fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        close(fd);
        path_ = name;
        std::ofstream(path_, std::ios::binary) << text;
        return path_;
    }
    std::vector<std::pair<std::string, bool>> lines_of(std::string const& text) {
        std::vector<std::pair<std::string, bool>> lines;
        EXPECT_TRUE(each_line(file_of(text).c_str(),
                              [&](char const* line, bool whole) { lines.emplace_back(line, whole); }));
        return lines;
    }

  private:
    std::string path_;
};

using Lines = std::vector<std::pair<std::string, bool>>;

TEST_F(LineReader, HandsOnEveryLineTheLastWithoutItsNewlineToo) {
    EXPECT_EQ(lines_of("one\ntwo\n\nlast"),
              (Lines{{"one", true}, {"two", true}, {"", true}, {"last", true}}));
    EXPECT_EQ(lines_of(""), Lines{});
}

TEST_F(LineReader, ALineLongerThanTheBufferIsHandedOnOnceAsItsHead) {
    std::string const longest(LONGEST_WHOLE_LINE, 'a');
    std::string const longer(3 * LONGEST_WHOLE_LINE + 17, 'b');
    EXPECT_EQ(lines_of(longest + "\nafter\n"), (Lines{{longest, true}, {"after", true}}));
    EXPECT_EQ(lines_of("before\n" + longer + "\nafter\n" + longer),
              (Lines{{"before", true},
                     {longer.substr(0, LONGEST_WHOLE_LINE), false},
                     {"after", true},
                     {longer.substr(0, LONGEST_WHOLE_LINE), false}}));
    EXPECT_EQ(lines_of(longest + "b\n"), (Lines{{longest, false}}));
}

TEST_F(LineReader, AMappingWithALongPathCountsOnceAndWhole) {
    // Before, the tail of such a line was read as a mapping of its own; a
    // path of hex digits and a dash then made its end lie before its start.
    std::string const path = "/" + std::string(5000, 'a') + "-" + std::string(40, 'b');
    std::uint64_t mappings = 0;
    std::uint64_t bytes = 0;
    each_line(
        file_of("1000-3000 r--p 00000000 00:00 0 " + path + "\n7000-8000 rw-p 00000000 00:00 0 [stack]\n")
            .c_str(),
        [&](char const* line, bool) {
            mapping m{};
            if (!parse_mapping(line, &m)) return;
            mappings += 1;
            bytes += m.to - m.from;
        });
    EXPECT_EQ(mappings, 2u);
    EXPECT_EQ(bytes, 0x3000u);
}

TEST_F(LineReader, AMissingFileIsSaid) {
    EXPECT_FALSE(each_line("/nonexistent/parsum", [](char const*, bool) {}));
}

}  // namespace
