// Downloads the user saves are written in a folder of the owner's own and moved over the chosen
// file once complete: neither the partial nor the finished file is readable by other users.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "platform/shell/private_download.h"
#include "support/fs.h"
#include "support/temp_dir.h"

namespace sarvo::platform::shell {
namespace {

std::filesystem::perms mode_of(const std::filesystem::path& p) { return std::filesystem::status(p).permissions(); }

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PrivateDownload, TheSavedFileIsTheOwnersAloneUnlessItReplacedOne) {
  struct Case {
    mode_t umask;
    std::optional<unsigned> existing;
    unsigned expected;
  } cases[] = {
      {022, std::nullopt, 0600}, {0, std::nullopt, 0600}, {077, std::nullopt, 0600},
      {022, 0640u, 0640},        {0, 0644u, 0644},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask << " existing "
                                      << (c.existing ? static_cast<int>(*c.existing) : -1));
    testing::TempDir dir;
    auto target = dir.path() / ("codes" + std::to_string(n++) + ".txt");
    if (c.existing) {
      { std::ofstream(target) << "old"; }
      std::filesystem::permissions(target, std::filesystem::perms(*c.existing));
    }
    mode_t previous = ::umask(c.umask);
    auto prepared = prepare_private_download(target);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    // The folder the web view writes into, partial file and all, is the owner's alone.
    EXPECT_EQ(mode_of(prepared->folder), std::filesystem::perms(0700));
    EXPECT_EQ(prepared->folder.parent_path(), dir.path());
    EXPECT_EQ(prepared->file.parent_path(), prepared->folder);
    { std::ofstream(prepared->file) << "codes"; }  // as the web view writes it: the umask's mode
    auto finished = finish_private_download(*prepared);
    ::umask(previous);
    ASSERT_TRUE(finished.has_value()) << finished.error();
    EXPECT_EQ(mode_of(target), std::filesystem::perms(c.expected));
    EXPECT_EQ(*fs::read_file(target), (std::vector<uint8_t>{'c', 'o', 'd', 'e', 's'}));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{target.filename()});  // nothing left beside it
  }
}

TEST(PrivateDownload, AbandonedOrUnplaceableDownloadsLeaveTheTargetAndNoFolder) {
  testing::TempDir dir;
  auto target = dir.path() / "export.txt";
  { std::ofstream(target) << "old"; }
  auto prepared = prepare_private_download(target);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  { std::ofstream(prepared->file.string() + ".wkdownload") << "part"; }
  abandon_private_download(*prepared);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"export.txt"});
  EXPECT_EQ(*fs::read_file(target), (std::vector<uint8_t>{'o', 'l', 'd'}));

  // The download never arrived: the target stays as it was, the folder goes.
  prepared = prepare_private_download(target);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_FALSE(finish_private_download(*prepared).has_value());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"export.txt"});

  // A folder chosen as the file, and a folder that does not exist, are refused up front.
  EXPECT_FALSE(prepare_private_download(dir.path()).has_value());
  EXPECT_FALSE(prepare_private_download(dir.path() / "missing" / "x.txt").has_value());
}

TEST(PrivateDownload, ALinkChosenAsTheFileReplacesTheLinkedFile) {
  testing::TempDir dir;
  auto real = dir.path() / "real.txt";
  { std::ofstream(real) << "old"; }
  std::filesystem::permissions(real, std::filesystem::perms(0600));
  std::filesystem::create_symlink(real, dir.path() / "link.txt");
  auto prepared = prepare_private_download(dir.path() / "link.txt");
  ASSERT_TRUE(prepared.has_value());
  { std::ofstream(prepared->file) << "new"; }
  ASSERT_TRUE(finish_private_download(*prepared).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "link.txt"));
  EXPECT_EQ(*fs::read_file(real), (std::vector<uint8_t>{'n', 'e', 'w'}));
  EXPECT_EQ(mode_of(real), std::filesystem::perms(0600));
}

}  // namespace
}  // namespace sarvo::platform::shell
