/*
 * Downloads the weights of one chosen model: one or more transformer variants, followed by the
 * VAE. The run sets the models directory, resolves the token and checks the model before it opens
 * the interruption scope and fetches anything. Each component passes through one helper, which
 * gives it a fresh progress printer and turns an interruption or a failure into the command's
 * outcome. The first component that fails ends the run, so the closing summary appears only when
 * everything asked for has arrived.
 */
#include "cli/download.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <vector>

#include "base/console_output.h"
#include "base/error_names.h"
#include "cli/generation_steps.h"
#include "cli/models_directory.h"
#include "core/model_downloader.h"
#include "core/model_registry.h"
#include "hub/hub_token.h"
#include "platform/byte_count.h"
#include "platform/interruption.h"

namespace download {
namespace {

using model_downloader::FileProgress;
using model_downloader::Zedu2ModelDownloader;
using model_registry::ModelComponent;
using model_registry::TransformerVariant;
using quantization_config::TransformerQuantization;
using zedu2_config::Zedu2Model;

// Accepts two spellings for each quantized form and matches case exactly; any other text gives an
// empty result, which the caller reports.
std::optional<TransformerQuantization> parseQuantization(const std::string& text) {
    if (text == "bf16") return TransformerQuantization::bf16;
    if (text == "qint8" || text == "8bit") return TransformerQuantization::qint8;
    if (text == "int4" || text == "4bit") return TransformerQuantization::int4;
    return std::nullopt;
}

// --hf-token when given, else HF_TOKEN when set and not empty.
std::optional<std::string> tokenFrom(const std::optional<std::string>& option) {
    return option ? option : hub_token::fromEnvironment();
}

// Cuts off and does not round, so 0.999 shows as 99% and 100% appears only once the fraction
// reaches 1.
std::string percent(double fraction) { return "  [" + std::to_string(static_cast<int>(fraction * 100)) + "%] "; }

// "42s", "3m 07s", "2h 05m".
std::string durationText(double seconds) {
    // Rounded to whole seconds before the unit is chosen, so 59.6 becomes 60 and prints as "1m
    // 00s", not "60s".
    const auto whole = static_cast<long long>(seconds + 0.5);
    char text[48];
    if (whole < 60) {
        std::snprintf(text, sizeof text, "%llds", whole);
    } else if (whole < 3600) {
        std::snprintf(text, sizeof text, "%lldm %02llds", whole / 60, whole % 60);
    } else {
        // Seconds are dropped from an hour on: 7530 gives 2 hours and 330 left-over seconds, hence
        // "2h 05m".
        std::snprintf(text, sizeof text, "%lldh %02lldm", whole / 3600, whole % 3600 / 60);
    }
    return text;
}

// The reports of one download: on a terminal each replaces the line before,
// and the file being fetched shows its bytes as they arrive; elsewhere a
// report is a plain line for each tenth of the download, and the byte
// counts are left out.
class ProgressPrinter {
public:
    void report(double fraction, const std::string& message) {
        // Forgets the last drawn byte count, so the final byte of the next file is drawn even if
        // that file has the same size as the one before.
        drawn_bytes_.reset();
        line_.report(fraction, percent(fraction) + message, message);
    }

    // At most ten redraws a second, and the file's last byte at once.
    void file(const FileProgress& progress) {
        if (!terminal_) return;
        const auto now = std::chrono::steady_clock::now();
        // An unknown total is an empty optional and equals no count, so such a file never counts
        // as finished here. The second comparison stops repeated reports of the last byte from
        // bypassing the time limit.
        const bool finished = progress.bytes == progress.total && progress.bytes != drawn_bytes_;
        if (!finished && now - drawn_at_ < std::chrono::milliseconds(100)) return;
        drawn_at_ = now;
        drawn_bytes_ = progress.bytes;
        console_output::rewriteLine(fileProgressLine(progress));
    }

private:
    const bool terminal_ = console_output::isTerminal();
    console_output::ProgressLine line_;
    std::chrono::steady_clock::time_point drawn_at_{};
    std::optional<std::uint64_t> drawn_bytes_;
};

// The callbacks refer to the local printer, which therefore has to live until download() returns.
command::Outcome fetch(Zedu2ModelDownloader& downloader, const ModelComponent& component) {
    ProgressPrinter printer;
    auto fetched = downloader.download(
        component, [&](double fraction, const std::string& message) { printer.report(fraction, message); },
        [&](const FileProgress& progress) { printer.file(progress); });
    // Ends the progress line first, so that the messages below start on a line of their own.
    console_output::endLine();
    // Tested before the general failure, so that an interruption is not announced as a failed
    // download.
    if (!fetched && fetched.error().name == base::errors::kInterrupted) {
        // Closing the interruption scope raises the signal again, which ends
        // the program; the status stands only where something else handles it.
        console_output::printLine(fetched.error().detail);
        // The shell's convention for a process ended by Ctrl-C: 128 plus signal number 2.
        return std::unexpected(command::ExitRequest{130});
    }
    if (!fetched) {
        console_output::printLine("❌ Failed to download " + component.displayName() + ": " +
                                  command::readableDescription(fetched.error()));
        return std::unexpected(fetched.error());
    }
    return {};
}

}  // namespace

std::string fileProgressLine(const FileProgress& progress) {
    std::string line = percent(progress.fraction) + "Downloading " + progress.fileName + "... " +
                       byte_count::readableSize(static_cast<double>(progress.bytes));
    if (progress.total) line += " / " + byte_count::readableSize(static_cast<double>(*progress.total));
    // Without received bytes or elapsed time there is no usable rate; a rate of zero would make
    // the remaining time below a division by zero.
    if (progress.received == 0 || progress.seconds <= 0) return line;
    // The rate comes from `received`, the remainder from `bytes`. With 600 of 1000 MB present and
    // 200 MB received in 20 seconds, the rate is 10 MB/s and the remaining 400 MB give "40s left".
    const double rate = static_cast<double>(progress.received) / progress.seconds;
    line += ", " + byte_count::readableSize(rate) + "/s";
    // Keeps the remainder from going below zero when more bytes are present than the stated total;
    // the line then ends after the rate.
    if (progress.total && *progress.total >= progress.bytes) {
        line += ", " + durationText(static_cast<double>(*progress.total - progress.bytes) / rate) + " left";
    }
    return line;
}

void Download::declare(CLI::App& app) {
    app.add_option("--hf-token", hfToken, "HuggingFace token for gated models");
    app.add_option("--model", model, "Model to download: dev, klein-4b, klein-9b");
    app.add_option("--transformer-quant", transformerQuant, "Transformer quantization: bf16, qint8, int4");
    app.add_flag("--all", all, "Download all model variants");
    app.add_flag("--vae-only", vaeOnly, "Only download VAE");
    app.add_option("--models-dir", modelsDir, "Custom models directory (for sandboxed apps or custom storage)");
}

command::Outcome Download::run() {
    // Comes first, so that the downloader and the path printed at the end both see the chosen
    // directory.
    models_directory::configureModelsDirectory(modelsDir);
    const std::optional<std::string> token = tokenFrom(hfToken);
    const auto chosen = Zedu2Model::fromRawValue(model);
    if (!chosen) {
        return std::unexpected(command::ValidationError{"Invalid model: " + model + ". Use dev, klein-4b, or klein-9b"});
    }
    // Just a notice: the download is still attempted without a token.
    if (!token && generation_steps::isGated(*chosen)) generation_steps::printGatedModelNotice(*chosen);
    Zedu2ModelDownloader downloader(token);
    const std::string display_name(chosen->displayName());
    // Ctrl-C stops a transfer where a later run can continue it.
    const interruption::Scope interrupt_scope;

    // Takes precedence over --all and --transformer-quant, which are not looked at in this case.
    if (vaeOnly) {
        console_output::printLine("Downloading VAE...");
        return fetch(downloader, ModelComponent::vae());
    }
    std::vector<TransformerVariant> transformers;
    if (all) {
        console_output::printLine("Downloading all model variants for " + display_name + "...");
        for (const TransformerVariant variant : TransformerVariant::allCases()) {
            // Despite the wide name of the option, the variants are limited to those of the model
            // given with --model.
            if (variant.modelType() == *chosen) transformers.push_back(variant);
        }
    } else {
        const auto quantization = parseQuantization(transformerQuant);
        if (!quantization) {
            return std::unexpected(command::ValidationError{"Invalid transformer quantization: " + transformerQuant +
                                                            ". Use bf16, qint8, or int4"});
        }
        const TransformerVariant variant = TransformerVariant::variant(*chosen, *quantization);
        console_output::printLine("Downloading " + display_name + " Transformer (" + std::string(variant.rawValue()) + ")...");
        transformers.push_back(variant);
    }
    for (const TransformerVariant variant : transformers) {
        // Components that finished earlier stay where they are; the remaining variants and the VAE
        // are not tried after a failure.
        if (auto fetched = fetch(downloader, ModelComponent::transformer(variant)); !fetched) return fetched;
    }
    console_output::printLine("Downloading VAE...");
    if (auto fetched = fetch(downloader, ModelComponent::vae()); !fetched) return fetched;

    console_output::printLine();
    console_output::printLine("✅ Download complete!");
    console_output::printLine("   Models stored in: " + model_registry::ModelRegistry::modelsDirectory().string());
    console_output::printLine(*chosen == Zedu2Model::dev
                                  ? "   Note: Text encoder (Mistral) will be auto-downloaded on first run"
                                  : "   Note: Text encoder (Qwen3) will be auto-downloaded on first run");
    return {};
}

}  // namespace download
