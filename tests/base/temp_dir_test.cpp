// The tests' temporary folders: removed when they go out of scope, and also
// when a process ends through exit() before that (a death test's child),
// but never by a child that inherited its parent's folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fixtures/temp_dir.h"

namespace temp_dir_test {

TEST(TempDir, AFolderMadeByAProcessEndingThroughExitIsRemoved) {
    const fixtures::TempDir parent;
    const std::filesystem::path note = parent / "child-folder";
    EXPECT_EXIT(
        {
            const fixtures::TempDir child;
            fixtures::writeFile(child / "rows.gguf", "x");
            fixtures::writeFile(note, child.path().string());
            std::exit(1);
        },
        testing::ExitedWithCode(1), "");
    const std::filesystem::path childFolder = fixtures::readFile(note);
    ASSERT_FALSE(childFolder.empty());
    EXPECT_FALSE(std::filesystem::exists(childFolder)) << childFolder;
    EXPECT_TRUE(std::filesystem::exists(parent.path())) << "the child removed a folder it did not make";
}

TEST(TempDir, GoingOutOfScopeRemovesTheFolderAndItsFiles) {
    std::filesystem::path made;
    {
        const fixtures::TempDir dir;
        fixtures::writeFile(dir / "a/b.txt", "x");
        made = dir.path();
        EXPECT_TRUE(std::filesystem::exists(made / "a/b.txt"));
    }
    EXPECT_FALSE(std::filesystem::exists(made));
}

}  // namespace temp_dir_test
