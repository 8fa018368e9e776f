/*
 * Builds the ordered list of picture folders and searches it for a world's file, so the order of
 * that list decides which picture wins.
 */
#include "tv/previews.h"

#include <filesystem>

namespace velqa::tv {

namespace fs = std::filesystem;

std::vector<std::string> previewFolders(const std::string& executableDir, const char* previewsEnv) {
  std::vector<std::string> out;
  if (previewsEnv && *previewsEnv) out.emplace_back(previewsEnv);
  if (!executableDir.empty()) {
    const fs::path exe(executableDir);
    out.push_back((exe / "previews").string());
    // With the executable in "/opt/velqa/bin" this gives "/opt/velqa/share/velqa/previews".
    out.push_back((exe.parent_path() / "share" / "velqa" / "previews").string());
  }
  return out;
}

std::optional<std::string> previewPath(const std::vector<std::string>& folders,
                                       const std::string& id) {
  if (id.empty() || id.find('/') != std::string::npos || id.find("..") != std::string::npos)
    return std::nullopt;
  for (const std::string& folder : folders) {
    for (const char* ext : {".jpg", ".png"}) {
      const fs::path p = fs::path(folder) / (id + ext);
      // The error_code overload keeps a missing or unreadable folder from throwing, so the search
      // goes on to the next candidate.
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) return p.string();
    }
  }
  return std::nullopt;
}

}  // namespace velqa::tv
