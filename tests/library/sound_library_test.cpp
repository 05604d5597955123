#include "library/sound_library.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace sfxd::library {
namespace {

using test::TempDir;

struct NameCase {
    const char* file_name;
    bool is_sound;
    const char* sound_name;
};

TEST(SoundFileName, ExtensionTestAndSoundName) {
    const NameCase cases[] = {
        {"a.wav", true, "a"},
        {"b.WAV", true, "b"},
        {"c.wAv", true, "c"},
        {".hidden.wav", true, ".hidden"},
        {"x..wav", true, "x."},
        {"a.b.wav", true, "a.b"},
        {"my sound.wav", true, "my sound"},
        {".wav", false, ""},
        {"x.wav.bak", false, ""},
        {"x.wave", false, ""},
        {"xwav", false, ""},
        {"c.txt", false, ""},
        {"d", false, ""},
        {"x.wa", false, ""},
        {"\xFF\xFE.wav", false, ""},
        {"caf\xC3\xA9.wav", true, "caf\xC3\xA9"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.file_name);
        EXPECT_EQ(is_sound_file_name(c.file_name), c.is_sound);
        if (c.is_sound) {
            EXPECT_EQ(sound_name_of(c.file_name), c.sound_name);
        }
    }
}

// Loads a directory holding `files` (name -> bytes) and returns name -> bytes.
std::map<std::string, std::string> load(const std::map<std::string, std::string>& files) {
    TempDir dir;
    for (const auto& [name, bytes] : files) dir.write_file(name, bytes);
    auto library = load_sound_library(dir.path().string());
    EXPECT_TRUE(library.ok()) << (library.ok() ? "" : library.error());
    std::map<std::string, std::string> seen;
    if (!library.ok()) return seen;
    for (const auto& [name, bytes] : files) {
        if (!is_sound_file_name(name)) continue;
        const std::string sound(sound_name_of(name));
        const SoundBytes* stored = library->find(sound);
        EXPECT_NE(stored, nullptr) << sound;
        if (stored) seen[sound] = std::string(stored->begin(), stored->end());
    }
    EXPECT_EQ(library->size(), seen.size());
    return seen;
}

TEST(LoadSoundLibrary, PicksSoundsAndKeepsTheirBytes) {
    const auto seen = load({{"a.wav", "AAA"}, {"b.WAV", "BB"}, {"c.txt", "C"}, {"d", "D"}, {"z.wav", ""}});
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"a", "AAA"}, {"b", "BB"}, {"z", ""}}));
}

TEST(LoadSoundLibrary, NamesAreCaseSensitiveAndDuplicatesCollapse) {
    TempDir dir;
    dir.write_file("A.wav", "upper");
    dir.write_file("a.wav", "lower");
    dir.write_file("bell.wav", "one");
    dir.write_file("bell.WAV", "two");
    auto library = load_sound_library(dir.path().string());
    ASSERT_TRUE(library.ok());
    EXPECT_EQ(library->size(), 3u);  // A, a, bell
    ASSERT_NE(library->find("A"), nullptr);
    ASSERT_NE(library->find("a"), nullptr);
    EXPECT_EQ(std::string(library->find("A")->begin(), library->find("A")->end()), "upper");
    EXPECT_EQ(library->find("Bell"), nullptr);
    // Which of bell.wav and bell.WAV wins depends on the listing order; one of them does.
    const SoundBytes* bell = library->find("bell");
    ASSERT_NE(bell, nullptr);
    const std::string bytes(bell->begin(), bell->end());
    EXPECT_TRUE(bytes == "one" || bytes == "two") << bytes;
}

TEST(LoadSoundLibrary, LargeFileIsReadWhole) {
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    EXPECT_EQ(load({{"big.wav", big}}).at("big"), big);
}

TEST(LoadSoundLibrary, FatalMessages) {
    TempDir dir;
    const std::string root = dir.path().string();
    dir.make_dir("empty");
    dir.make_dir("no_sounds");
    dir.write_file("no_sounds/readme.txt", "x");
    dir.write_file("no_sounds/.wav", "x");
    dir.make_dir("with_dir/loop.wav");
    dir.write_file("with_dir/a.wav", "x");
    dir.write_file("plain_file", "x");
    dir.make_dir("dangling");
    ASSERT_EQ(::symlink((root + "/nowhere").c_str(), (root + "/dangling/gone.wav").c_str()), 0);

    struct Case {
        std::string directory;
        std::string message;
    };
    const Case cases[] = {
        {root + "/missing", "failed to read sound dir " + root + "/missing: No such file or directory (os error 2)"},
        {"", "failed to read sound dir : No such file or directory (os error 2)"},
        {root + "/plain_file", "failed to read sound dir " + root + "/plain_file: Not a directory (os error 20)"},
        {root + "/empty", "no .wav files found in " + root + "/empty"},
        {root + "/no_sounds/", "no .wav files found in " + root + "/no_sounds/"},
        {root + "/with_dir", "failed to read " + root + "/with_dir/loop.wav: Is a directory (os error 21)"},
        {root + "/with_dir/", "failed to read " + root + "/with_dir/loop.wav: Is a directory (os error 21)"},
        {root + "/dangling", "failed to read " + root + "/dangling/gone.wav: No such file or directory (os error 2)"},
        {root + "/missing\xFF",
         "failed to read sound dir " + root + "/missing\xEF\xBF\xBD: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        auto library = load_sound_library(c.directory);
        ASSERT_FALSE(library.ok());
        EXPECT_EQ(library.error(), c.message);
    }
}

TEST(LoadSoundLibrary, UnreadableFileStopsStartUp) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TempDir dir;
    const auto path = dir.write_file("locked.wav", "x");
    ::chmod(path.c_str(), 0);
    auto library = load_sound_library(dir.path().string());
    ASSERT_FALSE(library.ok());
    EXPECT_EQ(library.error(), "failed to read " + path.string() + ": Permission denied (os error 13)");
}

// ---------------------------------------------------------------- odd entries
//
// Each load runs in a child process: on a fault it may block for ever (a FIFO)
// or grow until memory runs out (an endless device), and the child can be
// killed where a thread could not.

// The sanitizers' allocators end the process on a failed allocation instead of
// throwing, and their shadow memory does not fit under an address-space limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAllocatorCanFail = false;
#else
constexpr bool kAllocatorCanFail = true;
#endif

// How a child ran: `trouble` is empty when it ended by itself with status 0.
struct ChildRun {
    std::string output;
    std::string trouble;
};

size_t resident_bytes(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `body` in a forked child and returns what it wrote; the child is killed
// when it is still running after `deadline` or holds more than `memory_limit`.
ChildRun run_in_child(const std::function<std::string()>& body,
                      std::chrono::seconds deadline = std::chrono::seconds(10), size_t memory_limit = size_t{1} << 30) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {"", std::string("pipe: ") + std::strerror(errno)};
    const pid_t pid = ::fork();
    if (pid < 0) return {"", std::string("fork: ") + std::strerror(errno)};
    if (pid == 0) {
        ::close(fds[0]);
        // Nothing may escape: the child is a copy of the test runner, which
        // would go on with the other tests.
        std::string text;
        try {
            text = body();
        } catch (const std::exception& e) {
            text = std::string("uncaught exception: ") + e.what();
        } catch (...) {
            text = "uncaught exception";
        }
        for (size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
            if (n <= 0) ::_exit(3);
            at += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildRun run;
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (bool open = true; open;) {
        if (std::chrono::steady_clock::now() > end) {
            run.trouble = "still running after " + std::to_string(deadline.count()) + " s";
            break;
        }
        if (resident_bytes(pid) > memory_limit) {
            run.trouble = "held more than " + std::to_string(memory_limit >> 20) + " MiB";
            break;
        }
        pollfd ready{fds[0], POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) run.output.append(buffer, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EINTR)) open = false;
    }
    ::close(fds[0]);
    if (!run.trouble.empty()) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (run.trouble.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        run.trouble = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                          : "exit status " + std::to_string(WEXITSTATUS(status));
    }
    return run;
}

// Loads `directory` in a child: "error: {message}", or "sound {name}: {size} bytes"
// for each sound in `names` once the load succeeded.
ChildRun load_in_child(const std::string& directory, const std::vector<std::string>& names) {
    return run_in_child([&] {
        auto library = load_sound_library(directory);
        if (!library.ok()) return "error: " + library.error();
        std::string text;
        for (const std::string& name : names) {
            const SoundBytes* bytes = library->find(name);
            text += "sound " + name + ": " + (bytes ? std::to_string(bytes->size()) + " bytes" : "missing") + "\n";
        }
        return text;
    });
}

// Makes the entry at `path`; false when this machine or user cannot.
using MakeEntry = std::function<bool(const std::string& path)>;

MakeEntry link_to(std::string target) {
    return [target](const std::string& path) { return ::symlink(target.c_str(), path.c_str()) == 0; };
}

bool make_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The socket file outlives the descriptor; nobody listens on it.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A file whose size exceeds the machine's memory, with no block on disk.
bool make_sparse_file(const std::string& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool sized = ::ftruncate(fd, size) == 0;
    ::close(fd);
    return sized;
}

off_t physical_memory() {
    return static_cast<off_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<off_t>(::sysconf(_SC_PAGESIZE));
}

struct OddEntryCase {
    const char* label;
    MakeEntry make;  // makes "x.wav" at the path it is given
    // With "$P" for the entry's path: the error the load fails with, or the
    // line the child writes for a load that succeeds.
    std::string outcome;
};

TEST(LoadSoundLibrary, EntriesThatAreNotRegularFilesFailAtOnce) {
    const std::string refused = "error: failed to read $P: Invalid argument (os error 22)";
    const OddEntryCase cases[] = {
        // Today's daemon hung in open() on a FIFO without writer.
        {"fifo", [](const std::string& path) { return ::mkfifo(path.c_str(), 0644) == 0; }, refused},
        {"socket", make_socket, refused},
        // Endless devices: reading them grew memory without bound.
        {"link_to_dev_zero", link_to("/dev/zero"), refused},
        {"link_to_dev_urandom", link_to("/dev/urandom"), refused},
        {"link_to_dev_null", link_to("/dev/null"), refused},
        // Never opened: a block device node (root only) with the loop driver's numbers.
        {"block_device_node",
         [](const std::string& path) { return ::mknod(path.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0; }, refused},
        {"link_to_fifo",
         [](const std::string& path) {
             return ::mkfifo((path + ".target").c_str(), 0644) == 0 &&
                    ::symlink((path + ".target").c_str(), path.c_str()) == 0;
         },
         refused},
        {"link_to_directory", link_to("/"), "error: failed to read $P: Is a directory (os error 21)"},
        {"link_to_itself", [](const std::string& path) { return ::symlink(path.c_str(), path.c_str()) == 0; },
         "error: failed to read $P: Too many levels of symbolic links (os error 40)"},
        // Regular, but its size says nothing (0) and its data never really end:
        // read to the size it had, it is an empty sound (which fails when played).
        {"link_to_proc_pagemap", link_to("/proc/self/pagemap"), "sound x: 0 bytes\n"},
        {"link_to_proc_status", link_to("/proc/self/status"), "sound x: 0 bytes\n"},
        // Larger than the machine's memory: refused before any allocation.
        {"sparse_file_beyond_memory",
         [](const std::string& path) { return make_sparse_file(path, physical_memory() * 4); },
         "error: failed to read $P: Cannot allocate memory (os error 12)"},
    };
    for (const OddEntryCase& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir("sfxd-odd");
        const std::string path = dir.path().string() + "/x.wav";
        if (!c.make(path)) {
            std::printf("[  NOTE    ] %s: cannot be made here (%s), not tried\n", c.label, std::strerror(errno));
            continue;
        }
        std::string expected = c.outcome;
        if (const size_t at = expected.find("$P"); at != std::string::npos) expected.replace(at, 2, path);
        const ChildRun run = load_in_child(dir.path().string(), {"x"});
        EXPECT_EQ(run.trouble, "");
        EXPECT_EQ(run.output, expected);
    }
}

TEST(LoadSoundLibrary, OddEntryFailsTheLoadBesideGoodSounds) {
    TempDir dir("sfxd-odd");
    dir.write_file("a.wav", "AAA");
    dir.write_file("b.wav", "BB");
    ASSERT_EQ(::mkfifo(dir.file("pipe.WAV").c_str(), 0644), 0);
    // Not a sound by its name: never looked at, FIFO or not.
    ASSERT_EQ(::mkfifo(dir.file("pipe.txt").c_str(), 0644), 0);
    const ChildRun run = load_in_child(dir.path().string(), {"a"});
    EXPECT_EQ(run.trouble, "");
    EXPECT_EQ(run.output,
              "error: failed to read " + dir.file("pipe.WAV").string() + ": Invalid argument (os error 22)");

    ASSERT_EQ(::unlink(dir.file("pipe.WAV").c_str()), 0);
    const ChildRun without = load_in_child(dir.path().string(), {"a", "b"});
    EXPECT_EQ(without.trouble, "");
    EXPECT_EQ(without.output, "sound a: 3 bytes\nsound b: 2 bytes\n");
}

// An entry swapped for a FIFO between the look at it and its open: the FIFO
// must never be opened (that would wake a writer blocked on it, or wait). A
// writer blocked in open() on the FIFO (through a name of its own) tells:
// any open for reading releases it. The swaps are atomic exchanges, so the
// entry is always one or the other.
TEST(LoadSoundLibrary, AnEntrySwappedForAFifoIsNeverOpened) {
    TempDir dir("sfxd-swap");
    dir.write_file("x.wav", "RIFF");
    const std::string entry = dir.file("x.wav").string();
    const std::string other = dir.file("other").string();
    const std::string writer_name = dir.file("fifo-link").string();
    ASSERT_EQ(::mkfifo(other.c_str(), 0644), 0);
    ASSERT_EQ(::link(other.c_str(), writer_name.c_str()), 0);

    std::atomic<bool> released{false};
    std::thread writer([&] {
        const int fd = ::open(writer_name.c_str(), O_WRONLY);  // blocks until a reader opens
        released = true;
        if (fd >= 0) ::close(fd);
    });
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) ::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    int loads = 0;
    int fifo_refusals = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!released && std::chrono::steady_clock::now() < deadline) {
        const auto loaded = load_sound_library(dir.path().string());
        if (!loaded) fifo_refusals += loaded.error().find("Invalid argument") != std::string::npos;
        ++loads;
    }
    stop = true;
    swapper.join();
    EXPECT_FALSE(released) << "a load opened the FIFO, after " << loads << " loads";
    EXPECT_GT(fifo_refusals, 0) << "the swaps were seen (" << loads << " loads)";
    // Lets the writer go.
    const int reader = ::open(writer_name.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (reader >= 0) ::close(reader);
}

TEST(LoadSoundLibrary, AllocationFailureIsAnErrorNotAnAbort) {
    if (!kAllocatorCanFail) GTEST_SKIP() << "the sanitizers' allocator ends the process on a failed allocation";
    TempDir dir("sfxd-nomem");
    // Below the machine's memory (so not refused up front on a large machine),
    // above what the child may map.
    const off_t size = std::min<off_t>(off_t{2} << 30, physical_memory() / 2);
    ASSERT_TRUE(make_sparse_file(dir.file("big.wav").string(), size));
    const ChildRun run = run_in_child([&] {
        std::ifstream statm("/proc/self/statm");
        size_t mapped_pages = 0;
        statm >> mapped_pages;
        const rlim_t limit = mapped_pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
        const rlimit address_space{limit, limit};
        if (::setrlimit(RLIMIT_AS, &address_space) != 0) return std::string("setrlimit failed");
        auto library = load_sound_library(dir.path().string());
        return library.ok() ? std::string("loaded") : library.error();
    });
    EXPECT_EQ(run.trouble, "");
    EXPECT_EQ(run.output, "failed to read " + dir.file("big.wav").string() + ": Cannot allocate memory (os error 12)");
}

TEST(LoadSoundLibrary, UnreadableFileStopsStartUpOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "UnreadableFileStopsStartUp covers it without root";
    // As root, the load runs as nobody, who may enter the directory but not read the file.
    TempDir dir("sfxd-locked");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto path = dir.write_file("locked.wav", "x");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    const ChildRun run = run_in_child([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("cannot become nobody");
        auto library = load_sound_library(dir.path().string());
        return library.ok() ? std::string("loaded") : library.error();
    });
    EXPECT_EQ(run.trouble, "");
    EXPECT_EQ(run.output, "failed to read " + path.string() + ": Permission denied (os error 13)");
}

struct ReadUpToCase {
    const char* label;
    size_t limit;
    std::string bytes;  // what is read from "0123456789"
};

TEST(ReadUpTo, ReadsAtMostTheLimitAndWhatIsThere) {
    TempDir dir;
    const std::string path = dir.write_file("ten.wav", "0123456789").string();
    const ReadUpToCase cases[] = {
        {"file_grew_past_the_size", 4, "0123"},
        {"exact_size", 10, "0123456789"},
        {"file_shrank_below_the_size", 100000, "0123456789"},
        {"size_zero", 0, ""},
    };
    for (const ReadUpToCase& c : cases) {
        SCOPED_TRACE(c.label);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        SoundBytes bytes = {'o', 'l', 'd'};  // replaced, not appended to
        EXPECT_EQ(read_up_to(fd, c.limit, bytes), 0);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes);
        ::close(fd);
    }
}

TEST(ReadUpTo, LimitBeyondMemoryIsEnomemWithoutAllocating) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    SoundBytes bytes;
    EXPECT_EQ(read_up_to(fd, SIZE_MAX, bytes), ENOMEM);
    EXPECT_EQ(read_up_to(fd, static_cast<size_t>(physical_memory()) + 1, bytes), ENOMEM);
    ::close(fd);
}

TEST(LoadSoundLibrary, NonUtf8SoundNamesAreSkipped) {
    const auto seen = load({{"\xFF\xFE.wav", "x"}, {"ok.wav", "y"}});
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"ok", "y"}}));
}

}  // namespace
}  // namespace sfxd::library
