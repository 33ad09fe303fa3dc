// The OpenAI image-edit form turned into an image job's JSON body.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/media_packs.h"
#include "base/base64.h"
#include "media/body_decode.h"
#include "media/edit_form.h"

namespace edit_form_test {

using fixtures::MultipartForm;

// Folds both outcomes into one string, so that a table can hold "ok" beside the error names.
std::string errorOf(const MultipartForm& form) {
    auto json = gen::openaiEditFormToJson(form.body(), MultipartForm::contentType());
    return json ? std::string("ok") : json.error().name;
}

TEST(EditForm, KeysInOrderAndPictures) {
    MultipartForm form;
    // A size of "auto" adds no key to the result.
    form.field("prompt", "make it \"blue\"").field("model", "org/img").field("size", "auto");
    // The first picture becomes "image" and the next goes into "ref_images". The spelling with
    // brackets is taken as the same field.
    form.file("image", "p.png", "PPP").file("image[]", "q.png", "QQ").field("n", "1");
    // These values are accepted and leave no trace in the JSON. An empty mask counts as none, and
    // an unknown field is dropped.
    form.field("response_format", "b64_json").field("output_format", "png").field("stream", "false");
    form.field("mask", "").field("unknown", "ignored");
    auto json = gen::openaiEditFormToJson(form.body(), MultipartForm::contentType());
    ASSERT_TRUE(json.has_value()) << json.error().name;
    // Compared as text, so the order of the keys and the absence of spaces count too.
    EXPECT_EQ(*json, R"({"mode":"edit","prompt":"make it \"blue\"","model":"org/img","image":")" +
                         base::encodeBase64("PPP") + R"(","ref_images":[")" + base::encodeBase64("QQ") + R"("]})");

    MultipartForm sized;
    // A later "auto" does not undo a size given before it.
    sized.field("size", "1024x1024").field("size", "auto").field("prompt", "p").file("image", "a", "A");
    EXPECT_EQ(nlohmann::json::parse(*gen::openaiEditFormToJson(sized.body(), MultipartForm::contentType()))["size"],
              "1024x1024");
}

TEST(EditForm, RefusalsAndTheirOrder) {
    struct Case {
        MultipartForm form;
        std::string error;
    };
    std::vector<Case> cases;
    // The reference points into the vector and is valid only until the next add, which may move
    // the elements. Each form is therefore filled before another is added.
    auto add = [&](std::string error) -> MultipartForm& { return cases.emplace_back(Case{{}, std::move(error)}).form; };
    add("MissingPrompt").file("image", "a", "A");
    // The last prompt wins, so an empty repeat removes the first one.
    add("MissingPrompt").field("prompt", "p").field("prompt", "").file("image", "a", "A");
    // A picture without bytes counts as no picture.
    add("MissingImage").field("prompt", "p").file("image", "a", "");
    // There is no prompt either, so this shows that the mask is refused ahead of the missing
    // prompt. The option cases below work the same way.
    add("MaskUnsupported").file("mask", "m", "M");
    add("MultipleChoicesUnsupported").field("prompt", "p").field("n", "2");
    add("UrlResponseUnsupported").field("response_format", "url");
    add("OutputFormatUnsupported").field("output_format", "webp");
    add("StreamUnsupported").field("stream", "true");
    auto& five = add("TooManyImages").field("prompt", "p");
    // Both spellings count toward one limit: three "image[1]" and two "image" make five, one more
    // than the four accepted below.
    for (int i = 0; i < 5; ++i) five.file(i % 2 ? "image" : "image[1]", "x", "X");
    auto& four = add("ok").field("prompt", "p");
    for (int i = 0; i < 4; ++i) four.file("image", "x", "X");
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.form), c.error) << c.form.body();

    // The type is right but names no boundary, so the body cannot be split into parts.
    EXPECT_EQ(gen::openaiEditFormToJson("", "multipart/form-data").error().name, "NotMultipart");
    EXPECT_EQ(gen::openaiEditFormToJson("{}", "application/json").error().name, "NotMultipart");
    EXPECT_EQ(gen::openaiEditFormToJson("", MultipartForm::contentType()).error().name, "MissingPrompt");
    // The escapes are the UTF-8 bytes of the dash. The message is the one clients get for a
    // generation with 'n' above 1.
    EXPECT_EQ(gen::editFormErrorMessage("MultipleChoicesUnsupported"),
              "'n' must be 1 \xE2\x80\x94 this engine generates a single image per request");
}

}  // namespace edit_form_test
