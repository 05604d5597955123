#include "common/string_hash.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_map>

namespace sfxd {
namespace {

// Every length around the 8-byte steps, and names that differ in one byte
// only, at its start, middle and end: none may share a hash.
TEST(StringHash, NamesThatDifferHashApart) {
    const StringHash hash;
    std::set<size_t> seen;
    std::set<std::string> names;
    for (size_t length = 0; length <= 24; ++length) {
        const std::string base(length, 'a');
        names.insert(base);
        for (const size_t at : {size_t{0}, length / 2, length == 0 ? size_t{0} : length - 1}) {
            if (length == 0) break;
            std::string changed = base;
            changed[at] = 'b';
            names.insert(changed);
        }
    }
    names.insert(std::string("a\0", 2));
    for (const std::string& name : names) seen.insert(hash(name));
    EXPECT_EQ(seen.size(), names.size());
}

TEST(StringHash, LooksUpByViewWithoutACopy) {
    std::unordered_map<std::string, int, StringHash, std::equal_to<>> map{{"door", 1}, {"Door", 2}};
    const std::string_view key = "door-bell";
    ASSERT_NE(map.find(key.substr(0, 4)), map.end());
    EXPECT_EQ(map.find(key.substr(0, 4))->second, 1);
    EXPECT_EQ(map.find(std::string_view("DOOR")), map.end());
    EXPECT_EQ(StringHash{}(std::string("door")), StringHash{}(std::string_view("door")));
}

}  // namespace
}  // namespace sfxd
