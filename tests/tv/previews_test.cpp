// The home grid's world pictures: which folders are looked in, and which file a world gets.
#include "tv/previews.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace velqa::tv {
namespace {

namespace fs = std::filesystem;

// The override folder goes in front of the two built-in ones rather than replacing them, and an
// empty override counts as none. The share folder is found beside the program's folder:
// /opt/velqa/bin leads to /opt/velqa/share. With neither folder known the list is empty.
TEST(TvPreviews, Folders) {
  EXPECT_EQ(
      previewFolders("/opt/velqa/bin", nullptr),
      (std::vector<std::string>{"/opt/velqa/bin/previews", "/opt/velqa/share/velqa/previews"}));
  EXPECT_EQ(previewFolders("/opt/velqa/bin", "/srv/pics"),
            (std::vector<std::string>{"/srv/pics", "/opt/velqa/bin/previews",
                                      "/opt/velqa/share/velqa/previews"}));
  EXPECT_EQ(
      previewFolders("/opt/velqa/bin", ""),
      (std::vector<std::string>{"/opt/velqa/bin/previews", "/opt/velqa/share/velqa/previews"}));
  EXPECT_TRUE(previewFolders("", nullptr).empty());
}

// Folder order outranks the file type: starfarer is a .png in a and a .jpg in b, and a's file is
// taken.
TEST(TvPreviews, FirstFolderWithThePictureWins) {
  velqa::testing::TempDir tmp("tv-previews");
  const fs::path a = tmp.path() / "a", b = tmp.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  for (const fs::path& p : {a / "starfarer.png", b / "starfarer.jpg", b / "reef.jpg",
                            b / "canyon.png", a / "gem-cave.jpg", b / "gem-cave.jpg"}) {
    // One byte is enough, since the lookup goes by name and never has to decode a picture.
    std::ofstream(p) << "x";
  }
  fs::create_directories(a / "dune.jpg");  // a folder of that name is no picture
  const std::vector<std::string> folders = {a.string(), b.string()};
  const struct {
    const char* id;
    std::optional<fs::path> want;
  } cases[] = {
      {"starfarer", a / "starfarer.png"},  // the first folder's, even as .png
      {"reef", b / "reef.jpg"},           {"canyon", b / "canyon.png"},
      {"gem-cave", a / "gem-cave.jpg"},   {"dune", std::nullopt},
      {"nowhere", std::nullopt},          {"", std::nullopt},
      {"../b/reef", std::nullopt},        {"sub/reef", std::nullopt},
  };
  // From folder a, the id "../b/reef" would lead to b/reef.jpg, which exists. Getting nothing
  // therefore shows that the id itself is refused, not that a file was missing.
  for (const auto& c : cases) {
    const auto got = previewPath(folders, c.id);
    if (c.want) {
      ASSERT_TRUE(got) << c.id;
      EXPECT_EQ(*got, c.want->string()) << c.id;
    } else {
      EXPECT_FALSE(got) << c.id << " " << got.value_or("");
    }
  }
}

}  // namespace
}  // namespace velqa::tv
