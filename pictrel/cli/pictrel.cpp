#include "cli/pictrel.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>

#include "cli/command.h"
#include "cli/compare_encoders.h"
#include "cli/download.h"
#include "cli/evaluate_lora.h"
#include "cli/image_to_image.h"
#include "cli/info.h"
#include "cli/test_qwen35.h"
#include "cli/test_vl_generation.h"
#include "cli/text_to_image.h"
#include "cli/train_lora.h"
#include "cli/training_control.h"
#include "cli/vlm_test.h"
#include "core/zedu2_core.h"

namespace pictrel {
namespace {

constexpr const char* kRootName = "pictrel";
// Run when the first argument names no subcommand.
constexpr const char* kDefaultSubcommand = "t2i";

struct SubcommandRow {
    const char* word;
    const char* abstract;
    std::unique_ptr<command::Command> (*make)();
};

template <class T>
std::unique_ptr<command::Command> make() {
    return std::make_unique<T>();
}

// The subcommands in the order of the help listing.
constexpr SubcommandRow kSubcommands[] = {
    {"t2i", "Generate image from text prompt", make<text_to_image::TextToImage>},
    {"i2i", "Transform an image using a text prompt (image-to-image)", make<image_to_image::ImageToImage>},
    {"download", "Download required models from HuggingFace", make<download::Download>},
    {"info", "Show system and model information", make<info::Info>},
    {"vlm-test", "Test VLM directly without text encoder (debug tool)", make<vlm_test::VLMTest>},
    {"compare-encoders", "Compare Qwen3 vs Qwen3-VL text encoder embeddings and generated images",
     make<compare_encoders::CompareEncoders>},
    {"test-vl", "Test Qwen3-VL text generation (standalone, no image generation)",
     make<test_vl_generation::TestVLGeneration>},
    {"test-qwen35", "Test Qwen3.5 VLM: analyze images or generate text", make<test_qwen35::TestQwen35>},
    {"train-lora", "Train a LoRA adapter for Flux.2 models", make<train_lora::TrainLoRA>},
    {"evaluate-lora",
     "Evaluate how far a reference image is from base model output and recommend LoRA training parameters",
     make<evaluate_lora::EvaluateLoRA>},
    {"training", "Control running training sessions", make<training_control::Training>},
};

struct Subcommand {
    std::unique_ptr<command::Command> command;
    CLI::App* app = nullptr;
};

void writeTo(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// "Usage: pictrel download [--hf-token <hf-token>] [--all] ...".
std::string usageLine(const CLI::App& app, const std::string& path, bool has_subcommands) {
    std::string line = "Usage: " + path;
    if (has_subcommands) return line + " <subcommand>";
    for (const CLI::Option* option : app.get_options()) {
        if (option == app.get_help_ptr() || option == app.get_help_all_ptr()) continue;
        const std::string name = option->get_lnames().empty() ? option->get_name() : option->get_lnames().front();
        if (!option->nonpositional()) {
            line += " <" + name + ">";
            continue;
        }
        std::string item = "--" + name;
        if (option->get_expected_max() != 0) item += " <" + name + ">";
        line += option->get_required() ? " " + item : " [" + item + "]";
    }
    return line;
}

int usageError(const std::string& message, const CLI::App& app, const std::string& path, bool has_subcommands) {
    writeTo(stderr, "Error: " + message + "\n" + usageLine(app, path, has_subcommands) + "\n  See '" + path +
                        " --help' for more information.\n");
    return kUsageErrorStatus;
}

class Root {
public:
    Root() : app_("Flux.2 image generation on Mac with MLX", kRootName) {
        app_.set_version_flag("--version", std::string(zedu2_core::version));
        for (const SubcommandRow& row : kSubcommands) {
            Subcommand subcommand{row.make(), app_.add_subcommand(row.word, row.abstract)};
            subcommand.command->declare(*subcommand.app);
            subcommands_.push_back(std::move(subcommand));
        }
    }

    int run(std::vector<std::string> args) {
        // Alone, the program is t2i without a prompt: that usage error, then
        // what the program can do, for a user meeting it for the first time.
        if (args.size() < 2) {
            const int status = runLine(std::move(args));
            if (status != kUsageErrorStatus) return status;
            app_.clear();  // the whole program's help, not the parsed t2i's
            writeTo(stdout, app_.help());
            return status;
        }
        return runLine(std::move(args));
    }

private:
    int runLine(std::vector<std::string> args) {
        if (args.size() >= 2 && args[1] == "help") return help(args);
        if (selectsDefault(args)) args.insert(args.begin() + 1, kDefaultSubcommand);
        // The command whose usage a parse error shows: the subcommand named
        // first, else the root.
        const Subcommand* named = find(args[1]);
        std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
        try {
            app_.parse(reversed);
        } catch (const CLI::CallForHelp&) {
            writeTo(stdout, app_.help());
            return 0;
        } catch (const CLI::CallForAllHelp&) {
            writeTo(stdout, app_.help("", CLI::AppFormatMode::All));
            return 0;
        } catch (const CLI::CallForVersion& version) {
            writeTo(stdout, std::string(version.what()) + "\n");
            return 0;
        } catch (const CLI::ParseError& error) {
            return named ? usageError(error.what(), *named->app, pathOf(*named), false)
                         : usageError(error.what(), app_, kRootName, true);
        }
        for (const Subcommand& subcommand : subcommands_) {
            if (subcommand.app->parsed()) return finish(subcommand, subcommand.command->run());
        }
        return usageError("A subcommand is required", app_, kRootName, true);
    }

    // Every line but the root's own --help and --version, whose first
    // argument is no subcommand word, is the default subcommand's.
    bool selectsDefault(const std::vector<std::string>& args) const {
        if (args.size() < 2) return true;
        const std::string& first = args[1];
        return find(first) == nullptr && first != "--help" && first != "--version";
    }

    const Subcommand* find(const std::string& word) const {
        for (const Subcommand& subcommand : subcommands_) {
            if (subcommand.app->get_name() == word) return &subcommand;
        }
        return nullptr;
    }

    static std::string pathOf(const Subcommand& subcommand) {
        return std::string(kRootName) + " " + subcommand.app->get_name();
    }

    // `pictrel help [subcommand]`.
    int help(const std::vector<std::string>& args) {
        if (args.size() == 2) {
            writeTo(stdout, app_.help());
            return 0;
        }
        const Subcommand* named = find(args[2]);
        if (named == nullptr || args.size() > 3) {
            return usageError("Unknown subcommand: " + args[2], app_, kRootName, true);
        }
        writeTo(stdout, named->app->help(kRootName));
        return 0;
    }

    int finish(const Subcommand& subcommand, const command::Outcome& outcome) {
        if (outcome) return 0;
        const command::Failure& failure = outcome.error();
        if (const auto* invalid = std::get_if<command::ValidationError>(&failure)) {
            return usageError(invalid->message, *subcommand.app, pathOf(subcommand), false);
        }
        if (const auto* exit = std::get_if<command::ExitRequest>(&failure)) return exit->status;
        writeTo(stderr, "Error: " + command::readableDescription(std::get<base::Error>(failure)) + "\n");
        return 1;
    }

    CLI::App app_;
    std::vector<Subcommand> subcommands_;
};

}  // namespace

int runPictrel(const std::vector<std::string>& args) {
    Root root;
    return root.run(args);
}

}  // namespace pictrel
