// Saves never destroy the previous file: a failed save reports 0 and leaves
// the target as it was, and no temporary file ever stays behind.
#include "persistence/atomic_file.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "file_test_util.h"
#include "motorcal/motor_calibrator.h"
#include "persistence/key_value_list.h"

namespace {

using motorcal::test::FileTest;
using motorcal::test::read_file;
using motorcal::test::run_in_child;
using motorcal::test::write_file;

constexpr rlim_t kSizeLimit = 1000;  // bytes; every saver below writes more

// The three savers of the library, each writing a few kilobytes.
struct Saver {
  const char* name;
  std::function<int(const std::string&)> save;
};

std::vector<Saver> savers() {
  return {
      {"GridFile",
       [](const std::string& p) {
         return CMotorCalibrator::SavePosition(p, std::vector<SPosition2D>(200, {1.5, 2.5}), 20,
                                               10);
       }},
      {"ResultFile",
       [](const std::string& p) {
         return CMotorCalibrator::SaveCalibrateResult(p, std::vector<SCalibrateResult>(20));
       }},
      {"KeyValueFile",
       [](const std::string& p) {
         motorcal::detail::CKeyValueList list;
         for (int n = 0; n < 200; ++n)
           list.SetValue(motorcal::test::cat({"KEY_", std::to_string(n)}), "1.00000000");
         return list.Save(p);
       }},
  };
}

class DurableSaveTest : public FileTest {};

TEST_F(DurableSaveTest, SuccessReplacesTheFileAndLeavesNoTemporary) {
  for (const Saver& s : savers()) {
    write_file(path("target"), "OLD");
    ASSERT_EQ(s.save(path("target")), 1) << s.name;
    EXPECT_GT(read_file(path("target")).size(), kSizeLimit) << s.name;
    EXPECT_EQ(folder_names(), std::vector<std::string>{"target"}) << s.name;
  }
}

TEST_F(DurableSaveTest, FileSizeLimitFailsTheSaveAndKeepsTheOldFile) {
  for (const Saver& s : savers()) {
    write_file(path("target"), "OLD CONTENT\n");
    const int result = run_in_child([&] {
      ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
      struct rlimit old_limit;
      ::getrlimit(RLIMIT_FSIZE, &old_limit);
      struct rlimit limit = {kSizeLimit, old_limit.rlim_max};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 99;
      const int saved = s.save(path("target"));
      ::setrlimit(RLIMIT_FSIZE, &old_limit);
      return saved;
    });
    EXPECT_EQ(result, 0) << s.name;
    EXPECT_EQ(read_file(path("target")), "OLD CONTENT\n") << s.name;
    EXPECT_EQ(folder_names(), std::vector<std::string>{"target"}) << s.name;
  }
}

// The file itself is writable, its folder is not: writing the file in place
// would succeed and could be torn; a durable save needs the folder and fails.
TEST_F(DurableSaveTest, UnwritableFolderFailsTheSaveAndKeepsTheOldFile) {
  const std::string locked = path("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // reachable for an unprivileged child
  const std::string target = locked + "/target";
  for (const Saver& s : savers()) {
    write_file(target, "OLD CONTENT\n");
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    if (::geteuid() != 0) {
      ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    }
    const int result = run_in_child([&] {
      // Root ignores permissions: become nobody first.
      if (::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
           ::setresuid(65534, 65534, 65534) != 0))
        return 98;
      return s.save(target);
    });
    if (::geteuid() != 0) {
      ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
    }
    if (result == 98) GTEST_SKIP() << "cannot drop privileges to nobody";
    EXPECT_EQ(result, 0) << s.name;
    EXPECT_EQ(read_file(target), "OLD CONTENT\n") << s.name;
    EXPECT_EQ(folder_names(locked), std::vector<std::string>{"target"}) << s.name;
  }
}

// The folder would let the file be replaced, the file itself is read-only.
TEST_F(DurableSaveTest, ReadOnlyFileIsNotReplaced) {
  const std::string open_folder = path("open");
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);  // whatever the umask
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string target = open_folder + "/target";
  for (const Saver& s : savers()) {
    write_file(target, "READ ONLY\n");
    ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
    const int result = run_in_child([&] {
      if (::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
           ::setresuid(65534, 65534, 65534) != 0))
        return 98;
      return s.save(target);
    });
    if (result == 98) GTEST_SKIP() << "cannot drop privileges to nobody";
    EXPECT_EQ(result, 0) << s.name;
    EXPECT_EQ(read_file(target), "READ ONLY\n") << s.name;
    EXPECT_EQ(folder_names(open_folder), std::vector<std::string>{"target"}) << s.name;
  }
}

TEST_F(DurableSaveTest, SymbolicLinkStaysALinkAndItsFileGetsTheContent) {
  ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
  for (const Saver& s : savers()) {
    write_file(path("real/file"), "OLD");
    std::filesystem::remove(path("link"));
    std::filesystem::create_symlink("real/file", path("link"));  // relative link
    ASSERT_EQ(s.save(path("link")), 1) << s.name;
    EXPECT_TRUE(std::filesystem::is_symlink(path("link"))) << s.name;
    EXPECT_GT(read_file(path("real/file")).size(), kSizeLimit) << s.name;
    EXPECT_EQ(folder_names(path("real")), std::vector<std::string>{"file"}) << s.name;
  }
}

TEST_F(DurableSaveTest, ExistingFileKeepsItsPermissions) {
  for (const Saver& s : savers()) {
    write_file(path("target"), "OLD");
    ASSERT_EQ(::chmod(path("target").c_str(), 0640), 0);
    ASSERT_EQ(s.save(path("target")), 1) << s.name;
    struct stat st;
    ASSERT_EQ(::stat(path("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << s.name;
  }
}

TEST_F(DurableSaveTest, DevicesAreWrittenInPlace) {
  for (const Saver& s : savers()) {
    EXPECT_EQ(s.save("/dev/null"), 1) << s.name;
    struct stat st;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << s.name;
    if (std::filesystem::exists("/dev/full")) {
      EXPECT_EQ(s.save("/dev/full"), 0) << s.name;  // ENOSPC
    }
  }
}

TEST_F(DurableSaveTest, PathsThatCannotBeWritten) {
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
  write_file(path("plain"), "x");
  for (const Saver& s : savers()) {
    EXPECT_EQ(s.save(path("missing/target")), 0) << s.name;
    EXPECT_EQ(s.save(path("folder")), 0) << s.name;
    EXPECT_EQ(s.save(path("plain/target")), 0) << s.name;  // a file is no folder
    EXPECT_EQ(s.save(""), 0) << s.name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(path("folder")));
  EXPECT_EQ(folder_names(path("folder")), std::vector<std::string>{});
}

TEST_F(DurableSaveTest, WriterDroppedWithoutCommitLeavesNothing) {
  write_file(path("target"), "OLD");
  {
    motorcal::detail::AtomicFileWriter writer;
    ASSERT_TRUE(writer.open(path("target")));
    writer.write("new content");
  }
  EXPECT_EQ(read_file(path("target")), "OLD");
  EXPECT_EQ(folder_names(), std::vector<std::string>{"target"});
}

TEST_F(DurableSaveTest, NewFileGetsTheUsualPermissions) {
  const mode_t mask = ::umask(022);
  ASSERT_EQ(CMotorCalibrator::SavePosition(path("new"), {}, 0, 0), 1);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
