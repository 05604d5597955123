#include "library/sound_library.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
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
        {"a.wav", true, "a"},          {"b.WAV", true, "b"},          {"c.wAv", true, "c"},
        {".hidden.wav", true, ".hidden"}, {"x..wav", true, "x."},     {"a.b.wav", true, "a.b"},
        {"my sound.wav", true, "my sound"}, {".wav", false, ""},      {"x.wav.bak", false, ""},
        {"x.wave", false, ""},         {"xwav", false, ""},           {"c.txt", false, ""},
        {"d", false, ""},              {"x.wa", false, ""},           {"\xFF\xFE.wav", false, ""},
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
        {root + "/missing\xFF", "failed to read sound dir " + root + "/missing\xEF\xBF\xBD: No such file or directory (os error 2)"},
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

TEST(LoadSoundLibrary, NonUtf8SoundNamesAreSkipped) {
    const auto seen = load({{"\xFF\xFE.wav", "x"}, {"ok.wav", "y"}});
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"ok", "y"}}));
}

}  // namespace
}  // namespace sfxd::library
