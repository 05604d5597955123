#pragma once
// A private scratch directory for one test: created fresh under $TMPDIR (or
// /tmp) and removed with everything in it when the owner goes away.

#include <filesystem>
#include <string_view>

namespace sfxd::test {

class TempDir {
public:
    // `prefix` becomes the start of the directory's name, e.g. "sfxd-pulse".
    explicit TempDir(std::string_view prefix = "sfxd-test");
    // The same under `root` instead of temp_root().
    TempDir(std::string_view prefix, const std::filesystem::path& root);
    ~TempDir();

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // `relative` joined to the directory; nothing is created.
    std::filesystem::path file(std::string_view relative) const;

    // Writes `bytes` to `relative` (parent folders created as needed) and
    // returns the full path. A failure is reported as a test failure.
    std::filesystem::path write_file(std::string_view relative, std::string_view bytes) const;

    // Creates the folder `relative` (and its parents); returns its full path.
    std::filesystem::path make_dir(std::string_view relative) const;

private:
    void remove();

    std::filesystem::path path_;
};

// The directory temp files go under: $TMPDIR when set and absolute, else /tmp.
std::filesystem::path temp_root();

}  // namespace sfxd::test
