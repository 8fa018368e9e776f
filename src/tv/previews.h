// Where the home grid's world pictures come from: `previews/<id>.jpg` (or .png) in the
// folders a receiver looks in, first found wins. A world without a picture keeps its tile's
// plain gradient. The pictures are made by rendering each world (the `velqa_previews` build
// target, scripts/make_previews).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velqa::tv {

// The folders to look in, in order: $VELQA_PREVIEWS when set, then "previews" beside the
// executable, then the installed "share/velqa/previews" beside its bin folder.
std::vector<std::string> previewFolders(const std::string& executableDir, const char* previewsEnv);

// The picture of world `id`: "<folder>/<id>.jpg", else "<folder>/<id>.png", in the first
// folder that has one; none when no folder does. Ids that could leave the folder ("..", a
// slash) have none.
std::optional<std::string> previewPath(const std::vector<std::string>& folders,
                                       const std::string& id);

}  // namespace velqa::tv
