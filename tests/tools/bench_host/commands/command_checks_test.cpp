// The checks the commands make before they start.
#include "commands/command_checks.h"

#include <grp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shared/bench_error.h"
#include "support/scratch_dir.h"

namespace bench_host {
namespace {

// Pins the exact wording of the group hint given after a port fails to open, and the cases in
// which a command may write over a file. Both helpers are called directly, with no program
// started.
TEST(PortAccessHint, NamesTheGroupThatOwnsTheTtyOnlyForAPermissionFault) {
  struct stat info {};
  ASSERT_EQ(::stat("/dev/null", &info), 0);
  const struct group* owner = ::getgrgid(info.st_gid);
  ASSERT_NE(owner, nullptr);
  const std::string group = owner->gr_name;
  EXPECT_EQ(port_access_hint("/dev/null", "cannot open /dev/null: Permission denied"),
            ": add the user to the " + group + " group (sudo usermod -aG " + group +
                " \"$USER\", then log in again)");
  // This path has no owner to look up, so the hint falls back to dialout.
  EXPECT_EQ(port_access_hint("/no/such/tty", "Permission denied"),
            ": add the user to the dialout group (sudo usermod -aG dialout \"$USER\", then log "
            "in again)");
  // The reason text decides first: any other fault gets an empty hint, whoever owns the file.
  EXPECT_EQ(port_access_hint("/dev/null", "No such file or directory"), "");
}

TEST(RefuseToReplace, OnlyAnExistingRegularFileWithoutForce) {
  bench_host_test::ScratchDir dir;
  const std::string file = dir.write("events.jsonl", "{}\n");
  EXPECT_THROW(refuse_to_replace(file, false), InputError);
  EXPECT_NO_THROW(refuse_to_replace(file, true));
  EXPECT_NO_THROW(refuse_to_replace(dir.file("new.jsonl"), false));
  // Standard output and a device pass without force, since neither is an existing regular file.
  EXPECT_NO_THROW(refuse_to_replace("-", false));
  EXPECT_NO_THROW(refuse_to_replace("/dev/null", false));
}

}  // namespace
}  // namespace bench_host
