// Captions of a training dataset folder: processing, both layouts, the
// parser's errors and the folder check.
#include "core/caption_parser.h"

#include <gtest/gtest.h>

#include "core/caption_text.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"

namespace caption_parser_test {

using caption_parser::CaptionParser;
using Sample = captioned_sample::CaptionedSample;

// Directory iteration has no specified order, so results are sorted by name before they are
// compared. The comparison goes by bytes, which puts "B.JPG" before "a.png".
std::vector<Sample> sorted(std::vector<Sample> samples) {
    std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.filename < b.filename; });
    return samples;
}

TEST(CaptionParser, CaptionProcessing) {
    fixtures::TempDir dir;
    struct Case {
        std::optional<std::string> trigger;
        std::string text, caption;
    };
    // Each pair of spaces becomes one in a single pass, so three spaces leave two, as the first
    // case shows. With a trigger of two spaces the text first grows to four between x and y and
    // then shrinks to two; replacing last would leave more. The placeholder is matched in all
    // lower or all upper case only, and without a trigger it stays in the text.
    const std::vector<Case> cases{
        {"sks", "a photo of  [trigger]   dog ", "a photo of sks  dog"},
        {"sks", "\n\t[TRIGGER] and {trigger}\r\n", "sks and sks"},
        {"sks", "[Trigger] stays", "[Trigger] stays"},
        {std::nullopt, "[trigger] stays", "[trigger] stays"},
        // The trigger word is put in before spaces are halved and ends trimmed.
        {"  ", "x [trigger] y", "x  y"},
        {"sks", "\u00a0no-break spaces\u3000", "no-break spaces"},
    };
    // The file is overwritten for each case, and a new parser is needed because the trigger is
    // given at construction.
    for (const Case& c : cases) {
        fixtures::writeFile(dir / "c.txt", c.text);
        auto caption = CaptionParser(c.trigger).parseTextFile(dir / "c.txt");
        ASSERT_TRUE(caption) << c.text;
        EXPECT_EQ(*caption, c.caption) << c.text;
    }
    EXPECT_FALSE(CaptionParser(std::nullopt).parseTextFile(dir / "missing.txt"));
    // The byte 0xE9 is an accented e in Latin-1, but in UTF-8 it opens a sequence that never
    // completes here. The file is refused, not read with a replacement character.
    fixtures::writeFile(dir / "latin1.txt", "caf\xe9");
    EXPECT_EQ(CaptionParser(std::nullopt).parseTextFile(dir / "latin1.txt").error().name, "fileReadError");
}

TEST(CaptionParser, SidecarLayout) {
    fixtures::TempDir dir;
    // The names cover image extensions in either case, plus three that must be passed over: a GIF,
    // a file without extension and a hidden file. The GIF and the hidden file get a caption below,
    // so a missing caption cannot be the reason they are left out.
    for (const char* name : {"a.png", "B.JPG", "c.webp", "d.tiff", "e.bmp", "f.jpeg", "g.gif", "noext", ".hidden.png"})
        fixtures::writeFile(dir / name, "x");
    fixtures::writeFile(dir / "a.txt", "alpha [trigger]");
    fixtures::writeFile(dir / "B.txt", "bravo");
    // The caption's name is the image's stem with the extension replaced, so c.webp needs c.txt.
    // This file does not count, and c.webp stays without a caption.
    fixtures::writeFile(dir / "c.webp.txt", "not the caption of c.webp");
    fixtures::writeFile(dir / "d.txt", "delta");
    fixtures::writeFile(dir / "e.txt", "echo");
    fixtures::writeFile(dir / "f.txt", "foxtrot");
    fixtures::writeFile(dir / "g.txt", "not an image");
    fixtures::writeFile(dir / ".hidden.txt", "hidden");

    fixtures::OutputCapture capture(1);
    // The layout name is matched without regard to case; both spellings find the same lower-case
    // .txt files.
    for (const char* extension : {"txt", "TXT"}) {
        auto samples = CaptionParser("sks").parseDataset(dir.path(), extension);
        ASSERT_TRUE(samples) << samples.error().text();
        EXPECT_EQ(sorted(*samples), (std::vector<Sample>{{"B.JPG", "bravo"}, {"a.png", "alpha sks"}, {"d.tiff", "delta"},
                                                         {"e.bmp", "echo"}, {"f.jpeg", "foxtrot"}}));
    }
    // An image without a caption is left out with a warning, and the parse still succeeds.
    EXPECT_NE(capture.finish().find("[Zedu2] [CaptionParser] Warning: No caption for c.webp\n"), std::string::npos);

    // The error repeats the extension as the caller spelled it.
    auto csv = CaptionParser(std::nullopt).parseDataset(dir.path(), "CSV");
    ASSERT_FALSE(csv);
    EXPECT_EQ(csv.error().name, "unsupportedFormat");
    EXPECT_EQ(csv.error().detail, "Unsupported caption format: CSV");

    // A caption file that is not UTF-8 ends the whole parse.
    fixtures::writeFile(dir / "e.txt", "\xff\xfe");
    // This differs from a missing caption, which costs only its own sample.
    EXPECT_EQ(CaptionParser(std::nullopt).parseDataset(dir.path(), "txt").error().name, "fileReadError");
    EXPECT_EQ(CaptionParser(std::nullopt).parseDataset(dir / "absent", "txt").error().name, "fileSystemError");
}

TEST(CaptionParser, JSONLines) {
    CaptionParser parser("sks");
    struct Case {
        std::string line;
        std::string error;  // empty: parses
        std::string filename, caption;
    };
    // The caption is the first of prompt, caption and text whose value is a string; a number, null
    // or list is passed over. A file_name that is not a string counts as missing. The last line is
    // valid JSON but an array, and is quoted back in the error.
    const std::vector<Case> cases{
        {R"({"file_name": "a.png", "prompt": "p [trigger]", "caption": "c"})", "", "a.png", "p sks"},
        {R"({"file_name": "b.png", "prompt": 3, "caption": "c", "text": "t"})", "", "b.png", "c"},
        {R"({"file_name": "c.png", "prompt": null, "caption": ["x"], "text": "t"})", "", "c.png", "t"},
        {R"({"prompt": "p"})", "Missing required field: file_name", "", ""},
        {R"({"file_name": 7, "prompt": "p"})", "Missing required field: file_name", "", ""},
        {R"({"file_name": "d.png", "prompt": 1})", "Missing required field: prompt/caption/text", "", ""},
        {R"(["file_name", "prompt"])", "Invalid JSON line: [\"file_name\", \"prompt\"]...", "", ""},
    };
    for (const Case& c : cases) {
        auto parsed = parser.parseJSONLine(c.line);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed) << c.line;
            EXPECT_EQ(parsed->filename, c.filename);
            EXPECT_EQ(parsed->caption, c.caption);
            // Without extra fields the metadata is an absent optional, not an empty map. In the
            // first case the unused "caption" key does not turn into metadata either.
            EXPECT_EQ(parsed->metadata, std::nullopt);
        } else {
            ASSERT_FALSE(parsed) << c.line;
            EXPECT_EQ(parsed.error().detail, c.error);
        }
    }
    // 42 and "text" are complete JSON values, yet a bare scalar is reported like broken text,
    // unlike the array above, which is quoted in its message.
    for (const char* bad : {"{not json", "42", "\"text\""})
        EXPECT_EQ(parser.parseJSONLine(bad).error().name, "decodingError") << bad;
    EXPECT_EQ(parser.parseJSONLine("{\"file_name\": \"\xff\"}").error().detail, "Invalid text encoding (expected UTF-8)");

    // Remaining strings, numbers and booleans are kept as text, with true as "1" and false as "0".
    // Null, lists and objects are dropped, and so are the two keys already used for the name and
    // the caption.
    auto metadata = parser.parseJSONLine(
        R"({"file_name": "m.png", "text": "t", "style": "ink", "n": 5, "w": 2.5, "on": true, "off": false,
            "none": null, "list": [1], "object": {}})");
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->metadata, (std::map<std::string, std::string>{
                                      {"style", "ink"}, {"n", "5"}, {"w", "2.5"}, {"on", "1"}, {"off", "0"}}));

    // The description shows the first 50 characters of a long line.
    const std::string longLine = "[" + std::string(198, '7') + "]";
    // The opening bracket and 49 digits make up the 50 characters shown.
    EXPECT_EQ(parser.parseJSONLine(longLine).error().detail, "Invalid JSON line: [" + std::string(49, '7') + "...");
    // The bracket, the quote and 47 letters are 49 characters; the e with its combining accent is
    // the fiftieth. Counting code points or bytes instead would cut the accent off its letter.
    const std::string accented = "[\"" + std::string(47, 'a') + "e\u0301bcd\"]";
    EXPECT_EQ(parser.parseJSONLine(accented).error().detail,
              "Invalid JSON line: [\"" + std::string(47, 'a') + "e\u0301...");
}

TEST(CaptionParser, MetadataFileWithBadLines) {
    fixtures::TempDir dir;
    // The text mixes both line endings, has blank lines and lines of whitespace only, and ends
    // without a newline; the last entry must still be read.
    fixtures::writeFile(dir / "metadata.jsonl",
                        "{\"file_name\": \"a.png\", \"prompt\": \"first  [trigger]\"}\r\n"
                        "\r\n"
                        "   \t\n"
                        "[1, 2]\r\n"
                        "{\"prompt\": \"no file\"}\n"
                        "\n"
                        "{\"file_name\": \"b.png\", \"caption\": \"second\"}");
    fixtures::OutputCapture capture(1);
    for (const char* extension : {"jsonl", "JSON"}) {
        auto samples = CaptionParser("sks").parseDataset(dir.path(), extension);
        ASSERT_TRUE(samples) << samples.error().text();
        // Entries keep the order of the file, so no sorting is needed here. The captions go
        // through the same processing as text files: the trigger is put in and the double space
        // reduced.
        EXPECT_EQ(*samples, (std::vector<Sample>{{"a.png", "first sks"}, {"b.png", "second"}}));
    }
    const std::string log = capture.finish();
    // Blank lines are not counted: the array is on the fourth line of the file but is the second
    // with content, so the warning says 2. The carriage return must not show up in the quoted
    // text.
    EXPECT_NE(log.find("[CaptionParser] Warning: Failed to parse line 2: Invalid JSON line: [1, 2]..."),
              std::string::npos) << log;
    EXPECT_NE(log.find("[CaptionParser] Warning: Failed to parse line 3: Missing required field: file_name"),
              std::string::npos) << log;

    // In this layout a missing folder is reported through the missing metadata file, not as the
    // fileSystemError of the text layout.
    auto missing = CaptionParser(std::nullopt).parseDataset(dir / "nowhere", "jsonl");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().name, "metadataFileNotFound");
    EXPECT_EQ(missing.error().detail, "metadata.jsonl not found at: " + (dir / "nowhere" / "metadata.jsonl").string());
}

TEST(CaptionParser, FolderChecks) {
    fixtures::TempDir dir;
    CaptionParser parser(std::nullopt);
    std::filesystem::create_directories(dir / "three");
    for (const char* name : {"one.png", "two.jpg", "three.webp"}) fixtures::writeFile(dir / "three" / name, "x");
    fixtures::writeFile(dir / "three" / "one.txt", "1");
    fixtures::writeFile(dir / "three" / "three.txt", "3");
    // The order of the warnings is part of the expectation: missing captions first, then the size,
    // then the mismatch of counts. Warnings alone leave the dataset valid.
    auto three = parser.validateDataset(dir / "three", "txt");
    EXPECT_EQ(three.imageCount, 3);
    EXPECT_TRUE(three.errors.empty());
    EXPECT_EQ(three.warnings, (std::vector<std::string>{"Missing caption: two.jpg",
                                                        "Very small dataset (3 images). Recommend at least 10-15 images.",
                                                        "3 images but 2 captions"}));
    EXPECT_TRUE(three.isValid());
    // A heading appears only when its list has entries, so there is no "Errors" section here.
    EXPECT_EQ(three.summary(), "Dataset Validation:\n  Images: 3\n  Warnings:\n    - Missing caption: two.jpg\n"
                               "    - Very small dataset (3 images). Recommend at least 10-15 images.\n"
                               "    - 3 images but 2 captions\n  Status: Valid");

    std::filesystem::create_directories(dir / "empty");
    // Zero images match zero captions, so only the size warning appears; yet a folder without
    // images is not valid.
    auto empty = parser.validateDataset(dir / "empty", "txt");
    EXPECT_EQ(empty.imageCount, 0);
    EXPECT_EQ(empty.warnings,
              std::vector<std::string>{"Very small dataset (0 images). Recommend at least 10-15 images."});
    EXPECT_FALSE(empty.isValid());
    EXPECT_TRUE(empty.summary().ends_with("\n  Status: Invalid"));

    fixtures::writeFile(dir / "plain", "x");
    // A path to a regular file ends the check at once: not even the size warning is added.
    auto file = parser.validateDataset(dir / "plain", "txt");
    EXPECT_EQ(file.errors, std::vector<std::string>{"Dataset directory not found: " + (dir / "plain").string()});
    EXPECT_TRUE(file.warnings.empty());
    EXPECT_EQ(file.summary(), "Dataset Validation:\n  Images: 0\n  Errors:\n    - Dataset directory not found: " +
                                  (dir / "plain").string() + "\n  Status: Invalid");

    // The JSON Lines layout, also for an extension parseDataset refuses.
    auto noMetadata = parser.validateDataset(dir / "three", "csv");
    // Any layout other than "txt" tried here is checked by its metadata file, so "csv" gets this
    // error while the images are still counted.
    EXPECT_EQ(noMetadata.errors, std::vector<std::string>{"metadata.jsonl not found"});
    EXPECT_EQ(noMetadata.warnings.back(), "3 images but 0 captions");
    // The entries x.png and y.png name no image in the folder, and two.jpg has no entry. This
    // layout compares only the totals, 3 and 3, so no warning about captions follows.
    fixtures::writeFile(dir / "three" / "metadata.jsonl",
                        "{\"file_name\": \"one.png\", \"text\": \"1\"}\n{\"file_name\": \"x.png\", \"text\": \"x\"}\n"
                        "{\"file_name\": \"y.png\", \"text\": \"y\"}\n");
    auto jsonl = parser.validateDataset(dir / "three", "jsonl");
    EXPECT_TRUE(jsonl.errors.empty());
    EXPECT_EQ(jsonl.warnings, std::vector<std::string>{"Very small dataset (3 images). Recommend at least 10-15 images."});
    fixtures::writeFile(dir / "three" / "metadata.jsonl", "\xff\n");
    // A read failure replaces the result gathered so far: the count is 0 although the folder holds
    // three images, and there are no warnings.
    auto unreadable = parser.validateDataset(dir / "three", "jsonl");
    EXPECT_EQ(unreadable.imageCount, 0);
    // The size is asserted first because the next line reads element 0.
    ASSERT_EQ(unreadable.errors.size(), 1u);
    EXPECT_TRUE(unreadable.errors[0].starts_with("Failed to read dataset directory: ")) << unreadable.errors[0];
    EXPECT_TRUE(unreadable.warnings.empty());
}

TEST(CaptionText, TrimAndCharacters) {
    // Unicode spaces and the line separator are trimmed at both ends, but the space between the
    // letters stays.
    EXPECT_EQ(caption_text::trimmed(" \t\r\n\u2028a b\u00a0\u2003"), "a b");
    EXPECT_EQ(caption_text::trimmed("\u00a0"), "");
    // Characters are counted as a reader sees them: the text has six bytes and four code points,
    // but the combining accent belongs to its e, which leaves three.
    EXPECT_EQ(caption_text::characterCount("e\u0301t\u00e9"), 3u);
    // Three emoji held together by zero-width joiners are five code points and one character.
    EXPECT_EQ(caption_text::characterCount("\U0001F469\u200D\U0001F469\u200D\U0001F467"), 1u);
    EXPECT_EQ(caption_text::characterCount(""), 0u);
    EXPECT_EQ(caption_text::characterPrefix("e\u0301tude", 2), "e\u0301t");
    // A limit beyond the end gives the whole text.
    EXPECT_EQ(caption_text::characterPrefix("ab", 5), "ab");
}

}  // namespace caption_parser_test
