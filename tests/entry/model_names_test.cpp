// Short names and repository ids, the files a pull takes, and the model list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "entry/cli.h"
#include "entry/capture.h"
#include "fixtures/temp_dir.h"

namespace model_names_test {

namespace fs = std::filesystem;
using fixtures::writeFile;

// Alias and tag match whatever their case (GEMMA4, E2B), yet "latest" counts in lower case alone,
// and an unknown tag such as 7b finds nothing instead of falling back to the default. HF_ENDPOINT
// is removed first, so an address in the caller's environment cannot change the outcome.
TEST(ResolveShortName, AliasesIdsAndHubAddresses) {
    ::unsetenv("HF_ENDPOINT");
    struct Case {
        const char* argument;
        const char* repo;  // nullptr: not found
        const char* file = "";
    };
    // An org/repo id is taken as it stands, minus a hub address in front or a tag behind:
    // "Qwen/Qwen3-8B:Q4" gives "Qwen/Qwen3-8B". Behind a hub address a full org/repo is required,
    // so the alias gemma4 is refused there.
    const Case cases[] = {
        {"gemma4", "mlx-community/gemma-4-e4b-it-4bit"},
        {"gemma4:latest", "mlx-community/gemma-4-e4b-it-4bit"},
        {"gemma4:E2B", "mlx-community/gemma-4-e2b-it-4bit"},
        {"GEMMA4:31B-8bit", "mlx-community/gemma-4-31b-it-8bit"},
        {"bge-small", "mlx-community/bge-small-en-v1.5-8bit"},
        {"deepseek-v4", "dsv4-community/DeepSeek-V4-Flash-GGUF", "DeepSeek-V4-Flash-Q2_K_XL.gguf"},
        {"Qwen/Qwen3-8B:Q4", "Qwen/Qwen3-8B"},
        {"https://huggingface.co/org/repo", "org/repo"},
        {"HF.co/org/repo.v2_x-1", "org/repo.v2_x-1"},
        {"gemma4:7b", nullptr},
        {"gemma4:LATEST", nullptr},
        {"https://huggingface.co/gemma4", nullptr},
        {":e4b", nullptr},
        {"", nullptr},
        // Ids that would leave the model root or do not fit the hub's alphabet.
        {"./models/x", nullptr},
        {"../x", nullptr},
        {"org/..", nullptr},
        {"org//repo", nullptr},
        {"a/b/c", nullptr},
        {"org/re po", nullptr},
        {"org/rep\\o", nullptr},
        {"/", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        const auto ref = hub_download::resolveShortName(c.argument);
        // Null has to be handled before the comparisons below, because comparing a std::string
        // with a null pointer is undefined.
        if (c.repo == nullptr) {
            EXPECT_FALSE(ref.has_value());
            continue;
        }
        ASSERT_TRUE(ref.has_value());
        EXPECT_EQ(ref->repo_id, c.repo);
        EXPECT_EQ(ref->file, c.file);
    }
}

TEST(ResolveShortName, ConfiguredHubAddressIsAPrefixToo) {
    ::setenv("HF_ENDPOINT", "http://127.0.0.1:9/", 1);
    // The variable is set around this one call and removed before the assertions: a failing ASSERT
    // returns at once and would leave it set for later tests in the process.
    const auto ref = hub_download::resolveShortName("http://127.0.0.1:9/org/repo");
    ::unsetenv("HF_ENDPOINT");
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ref->repo_id, "org/repo");
}

TEST(ResolveShortName, AliasListShowsDefaultsWithTheirTag) {
    entry_test::StderrCapture capture;
    cli::printKnownAliases();
    const std::string text = capture.finish();
    EXPECT_TRUE(text.starts_with("known short names (or use any HuggingFace 'org/repo'):\n"));
    // The newline on both sides ties the match to a whole line, so extra text before or after the
    // entry fails it.
    EXPECT_NE(text.find("\n  gemma4 (= gemma4:e4b) -> mlx-community/gemma-4-e4b-it-4bit\n"), std::string::npos);
    EXPECT_NE(text.find("\n  gemma4:e2b -> mlx-community/gemma-4-e2b-it-4bit\n"), std::string::npos);
    EXPECT_NE(text.find("\n  bge-small (= bge-small:en) -> mlx-community/bge-small-en-v1.5-8bit\n"), std::string::npos);
    // One line end belongs to the heading, which leaves 16 for the lines under it; adding or
    // dropping an alias line changes this number.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);
}

TEST(WantedFile, ModelFilesOnlyAndNothingOutsideTheFolder) {
    const hub_download::ModelRef repo{"org/repo", ""};
    struct Case {
        const char* path;
        bool wanted;
    };
    // Extensions are compared without regard to case (notes.MD, photo.JPEG), and a name without
    // one passes (tok). A bad path is refused whatever its extension: config.json is wanted, but
    // not a .json name holding a backslash or a newline.
    const Case cases[] = {
        {"model.safetensors", true}, {"config.json", true},      {"x.gguf", true},
        {"mtp/weights.safetensors", true},                        {"assets/x.bin", false},
        {"README.md", false},        {"notes.MD", false},         {"LICENSE", false},
        {"License.txt", false},      {"logo.png", false},         {"photo.JPEG", false},
        {"paper.pdf", false},        {"tok", true},
        {".gitattributes", false},   {"", false},
        {"mtp/../../x", false},      {"mtp/./x", false},          {"mtp//x", false},
        {"/etc/passwd", false},      {"a\\b.json", false},        {"bad\nname.json", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(hub_download::wantedFile(repo, c.path), c.wanted);
    }
    const hub_download::ModelRef one_file{"org/repo", "b.gguf"};
    // Naming a file narrows the choice to that exact name: even config.json, taken for the whole
    // repository above, is left out.
    EXPECT_TRUE(hub_download::wantedFile(one_file, "b.gguf"));
    EXPECT_FALSE(hub_download::wantedFile(one_file, "a.gguf"));
    EXPECT_FALSE(hub_download::wantedFile(one_file, "config.json"));
}

// Sizes are cut, not rounded, in steps of 1024: one byte below 1,073,741,824 is still 1023 MB, and
// 1,700,000,000 / 1,073,741,824 = 1.58 prints as 1.5.
TEST(SizeText, TruncatedUnits) {
    EXPECT_EQ(cli::sizeText(1'073'741'823), "1023 MB");
    EXPECT_EQ(cli::sizeText(1'073'741'824), "1.0 GB");
    EXPECT_EQ(cli::sizeText(1'610'612'736), "1.5 GB");
    EXPECT_EQ(cli::sizeText(1'700'000'000), "1.5 GB");
    EXPECT_EQ(cli::sizeText(1'048'575), "1023 KB");
    EXPECT_EQ(cli::sizeText(500), "0 KB");
}

TEST(ModelPresent, CompleteDownloadsOnly) {
    struct Case {
        const char* name;
        std::vector<const char*> files;
        bool present;
    };
    // A .gguf file is enough by itself, while safetensors need config.json beside them. One
    // .partial file marks the download as unfinished; it is looked for in the folder and one level
    // below, so a/b/c.partial goes unnoticed.
    const Case cases[] = {
        {"weights without config", {"model.safetensors"}, false},
        {"gguf alone", {"x.gguf"}, true},
        {"config and weights", {"config.json", "a.safetensors"}, true},
        {"config without weights", {"config.json"}, false},
        {"partial beside", {"config.json", "a.safetensors", "b.safetensors.partial"}, false},
        {"partial one level down", {"x.gguf", "mtp/w.safetensors.partial"}, false},
        {"partial two levels down", {"x.gguf", "a/b/c.partial"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        for (const char* file : c.files) writeFile(dir / file, "x");
        EXPECT_EQ(hub_download::modelPresent(dir.path().string()), c.present);
    }
    fixtures::TempDir dir;
    writeFile(dir / "x.gguf", "x");
    // The folder holds a .gguf and would pass by its absolute path; the relative spelling alone
    // makes the answer false.
    EXPECT_FALSE(hub_download::modelPresent(fs::relative(dir.path()).string()));
    EXPECT_FALSE(hub_download::modelPresent((dir / "missing").string()));
}

TEST(IsModelDir, ConfigGgufOrLinkToOne) {
    fixtures::TempDir dir;
    writeFile(dir / "target/real.bin", "GGUF");
    fs::create_directories(dir / "linked");
    // The link carries the .gguf extension and its target is called real.bin, so the check has to
    // go by the link's own name.
    fs::create_symlink(dir / "target/real.bin", dir / "linked/model.gguf");
    EXPECT_TRUE(cli::isModelDir((dir / "linked").string()));

    fs::create_directories(dir / "dir-named-gguf/x.gguf");
    EXPECT_FALSE(cli::isModelDir((dir / "dir-named-gguf").string()));
    writeFile(dir / "config/config.json", "{}");
    EXPECT_TRUE(cli::isModelDir((dir / "config").string()));
}

std::string listOf(const fs::path& root) {
    std::ostringstream out;
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(cli::listModels(out, root.string()).has_value());
    return out.str();
}

// Builds the heading line too. fmt pads to these widths and never cuts, so a name over 56
// characters pushes the other columns right.
std::string row(const std::string& name, const std::string& type, const std::string& size) {
    return fmt::format("{:<56} {:<12} {:>10}\n", name, type, size);
}

TEST(ListModels, RowsOfRootAndOrganisationFolders) {
    fixtures::TempDir root;
    // The config counts towards the folder's size: its 22 bytes are taken off the weights below,
    // so that both files add up to the round total.
    const std::string llama = R"({"model_type":"llama"})";
    writeFile(root / "alpha/config.json", llama);
    writeFile(root / "alpha/model.safetensors", "");
    // Sparse: only the size counts. 1,700,000,000 bytes in all.
    fs::resize_file(root / "alpha/model.safetensors", 1'700'000'000 - llama.size());
    // 3000 + 2000 = 5000 bytes, cut to 4 KB. With the deeper file it would be 14,000 bytes and 13
    // KB, so the row shows that the sum stops one folder down.
    writeFile(root / "org/gguf-model/m.gguf", std::string(3000, 'g'));
    writeFile(root / "org/gguf-model/sub/extra.bin", std::string(2000, 'e'));
    writeFile(root / "org/gguf-model/sub/deeper/skipped.bin", std::string(9000, 's'));
    writeFile(root / "org/voice/config.json", R"({"model_type":"kokoro"})");
    writeFile(root / "org/encoder/config.json", R"({"model_type":"bert"})");
    writeFile(root / "org/odd/config.json", R"({"model_type":"no_such_family"})");
    writeFile(root / "org/notes/readme.txt", "not a model");
    writeFile(root / ".hidden/x.gguf", "GGUF");
    const std::string long_name(60, 'n');
    writeFile(root / long_name / "x.gguf", "GGUF");

    const std::string text = listOf(root.path());
    SCOPED_TRACE(text);
    EXPECT_TRUE(text.starts_with(row("NAME", "TYPE", "SIZE")));
    EXPECT_NE(text.find(row("alpha", "chat", "1.5 GB")), std::string::npos);
    EXPECT_NE(text.find(row("org/gguf-model", "chat", "4 KB")), std::string::npos);
    EXPECT_NE(text.find(row("org/voice", "audio", "0 KB")), std::string::npos);
    EXPECT_NE(text.find(row("org/encoder", "embed", "0 KB")), std::string::npos);
    EXPECT_NE(text.find(row("org/odd", "unsupported", "0 KB")), std::string::npos);
    // The name has 60 characters in a column of 56, so it gets no padding and a single space comes
    // before the type.
    EXPECT_NE(text.find("\n" + long_name + " chat "), std::string::npos);
    EXPECT_EQ(text.find("notes"), std::string::npos);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_EQ(text.find("(none)"), std::string::npos);
}

TEST(ListModels, EmptyAndMissingRoot) {
    fixtures::TempDir root;
    writeFile(root / "org/notes/readme.txt", "not a model");
    // An existing root without models prints the heading and a hint; a missing root prints no
    // heading and names the folder looked in. Neither is an error, as listOf expects a value both
    // times.
    EXPECT_EQ(listOf(root.path()), row("NAME", "TYPE", "SIZE") + "(none) \u2014 try: vantor pull gemma4\n");
    const fs::path missing = root / "missing";
    EXPECT_EQ(listOf(missing), "no models yet (looked in " + missing.string() + ")\ntry: vantor pull gemma4\n");
}

}  // namespace model_names_test
