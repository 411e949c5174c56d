// SPDX-License-Identifier: MIT
// No copy of the passphrase is left in the process when it ends: a core
// image taken as it calls exit_group holds no piece of it. The same image
// taken while the passphrase is still in use shows that the search works.
#include <gtest/gtest.h>

#include <elf.h>
#include <pty.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "harness.h"

using namespace harness;

namespace {

using harness::PrintTo;

// Where gdb takes the image: as the process ends, or at a point where the
// line has been read and must still be in memory.
enum class moment { at_exit, line_in_use };

// The input comes from a file, or typed ahead at a terminal (one that is not
// the run's controlling terminal, as gdb's `run` can open it).
std::string core_image(const std::string &input, moment when, bool at_a_terminal)
{
    const temp_folder dir;
    std::string input_file = dir.file("input");
    const std::string core_file = dir.file("core");
    owned_fd master;
    owned_fd slave;
    if (at_a_terminal) {
        termios attrs = fresh_attributes();
        if (openpty(&master.fd, &slave.fd, nullptr, &attrs, nullptr) != 0)
            return "";
        input_file = ptsname(master);
        send(master, input);
    } else if (!write_file(input_file, input)) {
        return "";
    }

    std::vector<std::string> gdb = {"/usr/bin/gdb", "-nx", "-batch", "-iex", "set debuginfod enabled off"};
    if (when == moment::at_exit) {
        gdb.insert(gdb.end(), {"-ex", "catch syscall exit_group"});
        gdb.insert(gdb.end(), {"-ex", "run < " + harness::quoted(input_file) + " > /dev/null"});
    } else {
        // The write of the line feed that follows the read: entry, return,
        // then the entry of the second write.
        gdb.insert(gdb.end(), {"-ex", "catch syscall write"});
        gdb.insert(gdb.end(), {"-ex", "run < " + harness::quoted(input_file) + " > /dev/null"});
        gdb.insert(gdb.end(), {"-ex", "continue", "-ex", "continue"});
    }
    gdb.insert(gdb.end(), {"-ex", "gcore " + core_file, "-ex", "kill", "--args", binary});
    run_program(gdb, "");

    std::ifstream in(core_file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process's memory in a core image: its loadable segments. The notes
// hold the registers, which are not memory the program could erase.
std::string memory_segments(const std::string &image)
{
    std::string memory;
    if (image.size() < sizeof(Elf64_Ehdr) || memcmp(image.data(), ELFMAG, SELFMAG) != 0)
        return memory;
    Elf64_Ehdr header;
    memcpy(&header, image.data(), sizeof header);
    for (size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        const size_t at = header.e_phoff + i * header.e_phentsize;
        if (at + sizeof segment > image.size())
            break;
        memcpy(&segment, image.data() + at, sizeof segment);
        if (segment.p_type == PT_LOAD && segment.p_offset + segment.p_filesz <= image.size())
            memory.append(image, segment.p_offset, segment.p_filesz);
    }
    return memory;
}

// The pieces of the secret found in memory: every 12-byte window.
std::vector<std::string> pieces_found(const std::string &image, const std::string &secret)
{
    const std::string memory = memory_segments(image);
    std::vector<std::string> found;
    const size_t window = 12;
    for (size_t at = 0; at + window <= secret.size(); at += 3) {
        if (memmem(memory.data(), memory.size(), secret.data() + at, window) != nullptr)
            found.push_back(secret.substr(at, window));
    }
    return found;
}

struct memory_case {
    const char *name;
    std::string prefix; // in front of the secret on the line
    std::string secret;
    // Typed at a terminal, where the rest of a line longer than the entry is
    // read and dropped: the secret is that rest, gone before the line is
    // used, and the search is shown to work on the prefix the entry kept.
    bool dropped_at_a_terminal = false;
};

class Memory : public testing::TestWithParam<memory_case> {
protected:
    void SetUp() override
    {
#ifdef HASHPASS_SANITIZED
        GTEST_SKIP() << "a sanitized process maps its shadow memory; its image is not the program's";
#endif
        SKIP_UNDER_EMULATION("gdb cannot trace a program that runs under a user-mode emulator");
        // The run makes itself not dumpable: only a debugger with the power
        // to trace any process can read its memory.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: gdb of another user cannot read the memory of a process that is not dumpable";
        if (access("/usr/bin/gdb", X_OK) != 0)
            GTEST_SKIP() << "gdb is not installed";
    }
};

TEST_P(Memory, NoPieceOfTheLineOutlivesTheRun)
{
    const memory_case &c = GetParam();
    const std::string line = c.prefix + c.secret + "\n";

    const bool terminal = c.dropped_at_a_terminal;
    const std::string in_use = core_image(line, moment::line_in_use, terminal);
    ASSERT_FALSE(in_use.empty()) << "gdb took no image";
    ASSERT_FALSE(pieces_found(in_use, terminal ? c.prefix : c.secret).empty())
        << "the search cannot see the line even while it is in use";

    const std::string at_exit = core_image(line, moment::at_exit, terminal);
    ASSERT_FALSE(at_exit.empty()) << "gdb took no image";
    EXPECT_EQ(pieces_found(at_exit, c.secret), std::vector<std::string>{});
    EXPECT_EQ(pieces_found(at_exit, c.prefix), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Paths, Memory,
                         testing::Values(memory_case{"Hashed", "", distinctive(40, 1)},
                                         memory_case{"LongestHashed", "", distinctive(511, 2)},
                                         memory_case{"TooLong", "", distinctive(900, 3)},
                                         memory_case{"NulFirst", std::string(1, '\0'), distinctive(40, 4)},
                                         memory_case{"RestDroppedAtATerminal", distinctive(1023, 5),
                                                     distinctive(300, 6), true}),
                         row_name);

} // namespace
