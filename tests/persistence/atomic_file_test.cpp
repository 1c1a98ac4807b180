// Saves never destroy the previous file: a failed save reports 0 and leaves
// the target as it was, and no temporary file ever stays behind.
#include "persistence/atomic_file.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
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

// Root ignores folder and file permissions: a child that tests them as root
// becomes nobody first. False when that is impossible.
bool become_unprivileged() {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
         ::setresuid(65534, 65534, 65534) == 0;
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

// The host's signal set-up, which a save under a file-size limit must leave
// as it was: the write fails with EFBIG, the SIGXFSZ it raises is consumed,
// and a SIGXFSZ the host had pending stays pending.
volatile sig_atomic_t g_xfsz_handled = 0;
void count_xfsz(int) { g_xfsz_handled = g_xfsz_handled + 1; }

struct SignalSetup {
  const char* name;
  void (*handler)(int);
  bool blocked;         // SIGXFSZ in the thread's mask
  bool pending_before;  // raised (blocked) before the save
};

bool xfsz_in(const sigset_t& set) { return ::sigismember(&set, SIGXFSZ) == 1; }

TEST_F(DurableSaveTest, FileSizeLimitFailsTheSaveAndKeepsTheOldFile) {
  const SignalSetup setups[] = {
      {"DefaultAction", SIG_DFL, false, false},  // would kill the process
      {"Ignored", SIG_IGN, false, false},         {"Handled", count_xfsz, false, false},
      {"BlockedByTheHost", SIG_DFL, true, false}, {"PendingBeforeTheSave", count_xfsz, true, true},
  };
  for (const SignalSetup& setup : setups) {
    for (const Saver& s : savers()) {
      const std::string what = motorcal::test::cat({setup.name, " ", s.name});
      clear_folder();
      write_file(path("target"), "OLD CONTENT\n");
      // The child reports what went wrong as bits of its exit code.
      const int result = run_in_child([&] {
        struct sigaction action = {};
        action.sa_handler = setup.handler;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGXFSZ, &action, nullptr);
        sigset_t xfsz;
        ::sigemptyset(&xfsz);
        ::sigaddset(&xfsz, SIGXFSZ);
        ::pthread_sigmask(setup.blocked ? SIG_BLOCK : SIG_UNBLOCK, &xfsz, nullptr);
        if (setup.pending_before) ::raise(SIGXFSZ);
        struct rlimit old_limit;
        ::getrlimit(RLIMIT_FSIZE, &old_limit);
        struct rlimit limit = {kSizeLimit, old_limit.rlim_max};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 99;
        const int saved = s.save(path("target"));
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        int failures = saved == 0 ? 0 : 1;
        sigset_t mask, pending;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        ::sigpending(&pending);
        if (xfsz_in(mask) != setup.blocked) failures |= 2;
        if (xfsz_in(pending) != setup.pending_before) failures |= 4;
        struct sigaction now = {};
        ::sigaction(SIGXFSZ, nullptr, &now);
        if (now.sa_handler != setup.handler) failures |= 8;
        if (g_xfsz_handled != 0) failures |= 16;
        return failures;
      });
      EXPECT_EQ(result, 0) << what << " (-1: the child was killed)";
      EXPECT_EQ(read_file(path("target")), "OLD CONTENT\n") << what;
      EXPECT_EQ(folder_names(), std::vector<std::string>{"target"}) << what;
    }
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
      if (!become_unprivileged()) return 98;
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
      if (!become_unprivileged()) return 98;
      return s.save(target);
    });
    if (result == 98) GTEST_SKIP() << "cannot drop privileges to nobody";
    EXPECT_EQ(result, 0) << s.name;
    EXPECT_EQ(read_file(target), "READ ONLY\n") << s.name;
    EXPECT_EQ(folder_names(open_folder), std::vector<std::string>{"target"}) << s.name;
  }
}

// A folder with write and search permission but no read permission (0333):
// the new file is renamed into place, but the folder cannot be opened to
// sync the rename. The file was replaced, so the save succeeded.
TEST_F(DurableSaveTest, FolderThatCannotBeReadStillGetsTheFile) {
  const std::string blind = path("blind");
  ASSERT_EQ(::mkdir(blind.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string target = blind + "/target";
  for (const bool exists : {true, false}) {
    for (const Saver& s : savers()) {
      const std::string what = motorcal::test::cat({s.name, exists ? " replacing" : " new"});
      std::filesystem::remove(target);
      if (exists) {
        write_file(target, "OLD CONTENT\n");
        ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
      }
      ASSERT_EQ(::chmod(blind.c_str(), 0333), 0);
      const int result = run_in_child([&] {
        if (!become_unprivileged()) return 98;
        return s.save(target);
      });
      ASSERT_EQ(::chmod(blind.c_str(), 0755), 0);
      if (result == 98) GTEST_SKIP() << "cannot drop privileges to nobody";
      EXPECT_EQ(result, 1) << what;
      EXPECT_GT(read_file(target).size(), kSizeLimit) << what;
      EXPECT_EQ(folder_names(blind), std::vector<std::string>{"target"}) << what;
    }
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

// The lowest descriptor number that is free: a save that leaks one moves it.
int lowest_free_descriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd;
}

// Failed saves of every kind give their descriptors back, so that a host
// that keeps retrying never runs out of them.
TEST_F(DurableSaveTest, FailedSavesCloseTheirDescriptors) {
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
  const char* const targets[] = {"/dev/full", "folder", "missing/target"};
  for (const Saver& s : savers()) {
    for (const char* target : targets) {
      const std::string full = target[0] == '/' ? std::string(target) : path(target);
      if (!std::filesystem::exists(full) && target[0] == '/') continue;
      const int before = lowest_free_descriptor();
      for (int n = 0; n < 3; ++n) EXPECT_EQ(s.save(full), 0) << s.name << " " << target;
      EXPECT_EQ(lowest_free_descriptor(), before) << s.name << " " << target;
    }
    // A write that fails under a file-size limit, in the temporary file.
    write_file(path("target"), "OLD");
    const int result = run_in_child([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {kSizeLimit, kSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 99;
      const int before = lowest_free_descriptor();
      const int saved = s.save(path("target"));
      return saved == 0 && lowest_free_descriptor() == before ? 0 : 1;
    });
    EXPECT_EQ(result, 0) << s.name;
  }
}

// Names up to the folder's limit can be saved, however little room that
// leaves for the temporary file's name; longer names fail and leave nothing.
TEST_F(DurableSaveTest, LongNamesUpToTheLimit) {
  const long name_max = ::pathconf(dir_.c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 20);
  const std::size_t limit = static_cast<std::size_t>(name_max);
  const struct {
    std::size_t length;
    int saved;
  } cases[] = {{limit - 18, 1}, {limit - 17, 1}, {limit - 1, 1}, {limit, 1}, {limit + 1, 0}};
  for (const auto& c : cases) {
    for (const Saver& s : savers()) {
      const std::string what = motorcal::test::cat({s.name, " ", std::to_string(c.length)});
      // Two saves with the same long prefix: a new file, then a replacement.
      const std::string name(c.length, 'n');
      for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(s.save(path(name)), c.saved) << what;
        const std::vector<std::string> expected =
            c.saved ? std::vector<std::string>{name} : std::vector<std::string>{};
        EXPECT_EQ(folder_names(), expected) << what;
      }
      if (c.saved) {
        EXPECT_GT(read_file(path(name)).size(), kSizeLimit) << what;
      }
      std::error_code ec;
      std::filesystem::remove(path(name), ec);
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

// Records whose result file is about 7 MB: every field a number of 16 to 17
// significant digits, different in the two versions saved alternately.
std::vector<SCalibrateResult> big_records(double offset) {
  std::vector<SCalibrateResult> records(7200);
  double v = offset;
  for (SCalibrateResult& r : records) {
    r.startPos = {v += 1.0 / 3, v += 1.0 / 7};
    r.endPos = {v += 1.0 / 3, v += 1.0 / 7};
    for (double& c : r.coefficient) c = v += 1.0 / 11;
    r.region.assign(4, {v += 1.0 / 13, v += 1.0 / 17});
  }
  return records;
}

bool unnamed_files_supported(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A process saves a large result file over and over and is killed at random
// moments (fixed seed). After every kill the target is one of the two
// complete versions, and the kills together leave at most two stray files.
TEST_F(DurableSaveTest, KilledSavesLeaveACompleteFileAndAlmostNoStrays) {
  if (!unnamed_files_supported(dir_)) GTEST_SKIP() << "no unnamed files in " << dir_;
  const std::vector<SCalibrateResult> versions[] = {big_records(0), big_records(0.5)};
  const std::string target = path("target.cal");
  std::string bytes[2];
  long save_us = 0;  // the longer of two saves
  for (int v = 0; v < 2; ++v) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(CMotorCalibrator::SaveCalibrateResult(target, versions[v]), 1);
    save_us = std::max<long>(save_us, std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count());
    bytes[v] = read_file(target);
    ASSERT_GT(bytes[v].size(), std::size_t{6} << 20);
  }
  // Kill moments spread over a little more than the child's first save,
  // within a bound that keeps the test short.
  const std::uint32_t seed = 20261223;
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> delay_us(0, std::clamp(save_us + save_us / 4, 2000L, 60000L));
  constexpr int kKills = 100;
  for (int kill = 0; kill < kKills; ++kill) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (std::size_t n = 0;; ++n) CMotorCalibrator::SaveCalibrateResult(target, versions[n % 2]);
    }
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string now = read_file(target);
    ASSERT_TRUE(now == bytes[0] || now == bytes[1])
        << "torn target after kill " << kill << " (seed " << seed << "): " << now.size()
        << " bytes";
  }
  std::vector<std::string> strays = folder_names();
  strays.erase(std::remove(strays.begin(), strays.end(), "target.cal"), strays.end());
  EXPECT_LE(strays.size(), 2u) << "seed " << seed << ", first stray: " << strays.front();
}

// A name the kernel resolves to a pipe (as /dev/stdout may be) is written
// directly, not taken for a file to create beside the link's text.
TEST_F(DurableSaveTest, NameOfAPipeIsWrittenDirectly) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    motorcal::detail::AtomicFileWriter writer;
    ASSERT_TRUE(writer.open("/proc/self/fd/" + std::to_string(ends[1])));
    writer.write("through ");
    ASSERT_TRUE(writer.flush());  // the reader sees it before the commit
    char got[8] = {};
    ASSERT_EQ(::read(ends[0], got, sizeof got), 8);
    EXPECT_EQ(std::string(got, sizeof got), "through ");
    writer.write("the pipe");
    EXPECT_TRUE(writer.commit());
    EXPECT_EQ(writer.error(), 0);
  }
  ::close(ends[1]);
  char rest[16] = {};
  EXPECT_EQ(::read(ends[0], rest, sizeof rest), 8);
  EXPECT_EQ(std::string(rest, 8), "the pipe");
  ::close(ends[0]);
}

// error() keeps the first failure's reason, whatever the host does with
// errno between writes and the commit.
TEST_F(DurableSaveTest, ErrorKeepsTheFirstReason) {
  motorcal::detail::AtomicFileWriter missing;
  EXPECT_FALSE(missing.open(path("missing/target")));
  EXPECT_EQ(missing.error(), ENOENT);
  if (!std::filesystem::exists("/dev/full")) return;
  motorcal::detail::AtomicFileWriter full;
  ASSERT_TRUE(full.open("/dev/full"));
  full.write("x");
  EXPECT_FALSE(full.flush());
  errno = EINTR;
  full.write("more");
  EXPECT_FALSE(full.commit());
  EXPECT_EQ(full.error(), ENOSPC);
  EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
