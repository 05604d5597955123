/*
 * Creates a uniquely named directory with mkdtemp and deletes the whole tree when its owner is
 * destroyed. The path is the only state, and an empty path means nothing is owned: moves hand the
 * path over and leave the source empty, which turns its later removal into a no-op. Helpers that
 * write files or create folders resolve their argument against that path and report trouble as
 * test failures, while a failure to create the directory itself aborts.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace sfxd::test {

namespace fs = std::filesystem;

fs::path temp_root() {
    const char* tmpdir = std::getenv("TMPDIR");
    // An unset, empty or relative value falls through to /tmp, so the result does not depend on
    // the working directory.
    if (tmpdir != nullptr && tmpdir[0] == '/') return fs::path(tmpdir);
    return fs::path("/tmp");
}

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, temp_root()) {}

TempDir::TempDir(std::string_view prefix, const fs::path& root) {
    std::string pattern = (root / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        // Nothing sensible can follow without a scratch directory.
        std::fprintf(stderr, "mkdtemp(%s) failed: %s\n", pattern.c_str(), std::strerror(errno));
        std::abort();
    }
    path_ = fs::path(buffer.data());
}

TempDir::~TempDir() { remove(); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    // Without this check, self-assignment would delete the directory still in use.
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, fs::path());
    }
    return *this;
}

fs::path TempDir::file(std::string_view relative) const { return path_ / fs::path(relative); }

fs::path TempDir::write_file(std::string_view relative, std::string_view bytes) const {
    const fs::path target = file(relative);
    std::error_code ec;
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close(), so a failed open, write or final flush all end up here.
    if (!out) ADD_FAILURE() << "cannot write " << target;
    return target;
}

fs::path TempDir::make_dir(std::string_view relative) const {
    const fs::path target = file(relative);
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) ADD_FAILURE() << "cannot create " << target << ": " << ec.message();
    return target;
}

void TempDir::remove() {
    if (path_.empty()) return;
    std::error_code ec;
    // Tests may leave folders without write or search permission behind;
    // give them back so that the removal can descend (symlinks stay untouched).
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // Permissions are widened on each folder before increment() tries to open it, so the order
    // matters.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code perm_ec;
        if (it->is_directory(perm_ec) && !it->is_symlink(perm_ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, perm_ec);
        }
    }
    // An error from the walk is dropped; only the outcome of remove_all is reported.
    ec.clear();
    fs::remove_all(path_, ec);
    if (ec) std::fprintf(stderr, "cannot remove %s: %s\n", path_.c_str(), ec.message().c_str());
    path_.clear();
}

}  // namespace sfxd::test
