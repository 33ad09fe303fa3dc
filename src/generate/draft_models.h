#pragma once
// The draft models of a loaded text model: the drafter folder a load uses
// (--drafter, else a block drafter in the model's "drafter" subfolder), loaded
// and bound to the target as an assistant drafter or a block drafter, with
// the block size requests of that model draft with.
//
//   auto drafts = generate::loadDraftModels(folder, model, settings);
//   if (drafts && drafts->dflash) ... drafts->blockSize ...
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace transformer {
struct Transformer;
}
namespace dflash {
struct DflashModel;
}
namespace drafter {
struct DrafterModel;
}

namespace generate {

// The command line's drafter choices.
struct DrafterSettings {
    std::optional<std::string> path;          // --drafter
    std::optional<std::uint32_t> blockSize;   // --draft-block-size, when given
    bool off = false;                         // --no-drafter
};

struct DraftModels {
    std::shared_ptr<dflash::DflashModel> dflash;
    std::shared_ptr<drafter::DrafterModel> assistant;
    std::uint32_t blockSize = 0;  // tokens per round (drafts plus one)
    std::string path;             // the drafter folder in use; empty without one
};

// The drafter of a model folder, if any. VANTOR_DFLASH=0 skips a block
// drafter (logged). Errors: those of loading and binding the drafter
// (logged with the folder), which fail the model's load.
base::Result<DraftModels> loadDraftModels(const std::string& modelPath, transformer::Transformer& target,
                                          const DrafterSettings& settings);

}  // namespace generate
