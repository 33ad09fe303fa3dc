// The hub's addresses, which repository ids and listed paths are taken, how
// a listing body is read, and where the token comes from.
#include <gtest/gtest.h>

#include <cstdlib>

#include "hub/hub_endpoint.h"
#include "hub/hub_listing.h"
#include "hub/hub_token.h"

namespace hub_names_test {

// Sets a variable for one test and puts back what was there.
class ScopedVariable {
public:
    // The name pointer is kept without a copy, so it must outlive the object; the string literals
    // passed here do. The old value is read before anything is changed, because the destructor
    // needs it.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        // The text is copied into a string at once, since the pointer from getenv may stop being
        // valid when setenv or unsetenv runs below.
        if (const char* old = std::getenv(name)) old_ = old;
        // Null and an empty string differ: null removes the variable, while "" leaves it set with
        // an empty value. The token test relies on both states.
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedVariable() {
        // An empty optional means the variable did not exist before, so it is removed again. One
        // that was set to an empty text is put back as empty.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(HubEndpoint, AddressesComeFromTheConfiguredBase) {
    {
        // The inner block ends this object's life first, so the default address is checked with
        // the variable absent and the next object starts from the original environment.
        const ScopedVariable endpoint("HF_ENDPOINT", nullptr);
        EXPECT_EQ(hub_endpoint::baseAddress(), "https://huggingface.co");
    }
    const ScopedVariable endpoint("HF_ENDPOINT", "http://hub.test:81//");
    EXPECT_EQ(hub_endpoint::baseAddress(), "http://hub.test:81");
    EXPECT_EQ(hub_endpoint::repositoryWebAddress("org/repo"), "http://hub.test:81/org/repo");
    // An empty folder adds no slash after "main", and the flag adds the recursive query.
    EXPECT_EQ(hub_endpoint::treeAddress("org/repo", "", true), "http://hub.test:81/api/models/org/repo/tree/main?recursive=true");
    EXPECT_EQ(hub_endpoint::treeAddress("org/repo", "vae", false), "http://hub.test:81/api/models/org/repo/tree/main/vae");
    // Only letters, digits, "-_.~" and the separators stay as they are.
    EXPECT_EQ(hub_endpoint::fileAddress("org/repo", "sub/special name+1#?%\xc3\xa9.json"),
              "http://hub.test:81/org/repo/resolve/main/sub/special%20name%2B1%23%3F%25%C3%A9.json");
    // This nests inside the earlier object for the same variable. Destruction runs in reverse
    // order, so the first value comes back and then the original one. A lone slash is kept rather
    // than stripped to nothing.
    const ScopedVariable slash("HF_ENDPOINT", "/");
    EXPECT_EQ(hub_endpoint::baseAddress(), "/");
}

TEST(HubEndpoint, RepositoryIdsOfTheHubsAlphabetOnly) {
    struct Case {
        const char* id;
        bool as_org_repo, as_bare_name_too;
    };
    // "repo" is the one row where the two columns differ: a bare name passes only when the second
    // argument allows it.
    const Case cases[] = {
        {"org/repo", true, true},   {"Org-1/re_po.v2", true, true}, {"repo", false, true},  {"", false, false},
        {"org/", false, false},     {"/repo", false, false},        {"../x", false, false}, {"org/..", false, false},
        {"org/re/po", false, false}, {"org/a b", false, false},     {"org\\x", false, false}, {".", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hub_endpoint::isRepositoryId(c.id), c.as_org_repo) << c.id;
        EXPECT_EQ(hub_endpoint::isRepositoryId(c.id, true), c.as_bare_name_too) << c.id;
    }
}

TEST(HubListing, FilesWithTheirSizesInListingOrder) {
    // Of eight entries, three become files, the number and the text count as not objects, and the
    // directory, the numeric path and the untyped entry are dropped without being counted.
    const auto listing = hub_listing::parseListing(R"([
        {"type": "file", "path": "b.gguf", "size": 7, "lfs": {"size": 9000, "oid": "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"}},
        {"type": "directory", "path": "mtp"},
        1,
        {"type": "file", "path": "a.json", "size": -3, "lfs": {"size": 0, "oid": "0123"}},
        {"type": "file", "path": 5},
        {"path": "untyped.json"},
        {"type": "file", "path": "c.bin", "size": 2.5, "lfs": {"oid": "g123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}},
        "text"
    ])");
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->not_objects, 2u);
    // A fatal check, because the lines below index into the vector.
    ASSERT_EQ(listing->files.size(), 3u);
    EXPECT_EQ(listing->files[0].path, "b.gguf");
    EXPECT_EQ(listing->files[0].size, 7u);
    EXPECT_EQ(listing->files[0].lfs_size, 9000u);
    // The digest was listed with upper-case letters and comes back in lower case.
    EXPECT_EQ(listing->files[0].lfs_sha256, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    EXPECT_EQ(listing->files[1].path, "a.json");
    // Unusable numbers cost the entry only that field: the size of -3, the LFS size of 0 and the
    // four-character digest all read as absent, but the file stays listed.
    EXPECT_EQ(listing->files[1].size, std::nullopt);
    EXPECT_EQ(listing->files[1].lfs_size, std::nullopt);
    EXPECT_EQ(listing->files[1].lfs_sha256, std::nullopt);
    EXPECT_EQ(listing->files[2].size, std::nullopt);
    // This digest has the right length of 64, but its first character, "g", is no hexadecimal
    // digit.
    EXPECT_EQ(listing->files[2].lfs_sha256, std::nullopt);
    for (const char* body : {"not json", R"({"error": "Repository not found"})", "", "\"[]\""}) {
        EXPECT_EQ(hub_listing::parseListing(body), std::nullopt) << body;
    }
}

TEST(HubListing, OnlyPathsThatStayBelowTheFolderAreSafe) {
    for (const char* path : {"a.json", "sub/deeper/x.safetensors", ".hidden", "a..b", "weights v2#1.bin"}) {
        EXPECT_TRUE(hub_listing::isSafeRepoPath(path)) << path;
    }
    // Strings rather than char pointers, because one path holds a NUL: with its length of 7 given,
    // the text after the NUL is kept and tested too.
    const std::string unsafe[] = {"",         ".",        "..", "../x.json", "a/../../x.json", "/etc/x.json",
                                  "a//b.json", "./a.json", "a/", "a\\b.json", std::string("x\0.json", 7),
                                  "line\nbreak.json", "del\x7f.json"};
    for (const std::string& path : unsafe) {
        EXPECT_FALSE(hub_listing::isSafeRepoPath(path)) << path;
    }
}

TEST(HubToken, TheVariableTheOptionAndAnEmptyValue) {
    {
        const ScopedVariable token("HF_TOKEN", nullptr);
        EXPECT_EQ(hub_token::variable(), std::nullopt);
        EXPECT_EQ(hub_token::fromEnvironment(), std::nullopt);
        EXPECT_EQ(hub_token::optionOrVariable(std::nullopt), std::nullopt);
        // An option that is given wins even when empty; only an absent one falls back to the
        // variable.
        EXPECT_EQ(hub_token::optionOrVariable(""), "");
    }
    {
        const ScopedVariable token("HF_TOKEN", "");
        // variable() tells set-but-empty from unset, whereas fromEnvironment() reports no token
        // for either.
        EXPECT_EQ(hub_token::variable(), "");
        EXPECT_EQ(hub_token::fromEnvironment(), std::nullopt);
        EXPECT_EQ(hub_token::optionOrVariable(std::nullopt), "");
    }
    const ScopedVariable token("HF_TOKEN", "from-environment");
    EXPECT_EQ(hub_token::fromEnvironment(), "from-environment");
    EXPECT_EQ(hub_token::optionOrVariable("from-option"), "from-option");
    // This changes the process environment itself, so the ScopedVariable above must still be alive
    // to undo it when the test ends.
    hub_token::exportToken("exported");
    EXPECT_EQ(hub_token::variable(), "exported");
}

}  // namespace hub_names_test
