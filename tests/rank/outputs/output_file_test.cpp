// Where an output path leads and whether it can be written, one file system case at a time in a
// fresh folder; and the fixed table of temporary files that a signal removes.
#include "rank/outputs/output_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/builders.hpp"
#include "support/temp_folder.hpp"

namespace conirank {
namespace {

TEST(OutputFile, DirectoryOf) {
  const struct {
    const char* path;
    const char* folder;
  } cases[] = {
      {"cert.json", "."}, {"/cert.json", "/"}, {"out/cert.json", "out"},
      {"/a/b/c", "/a/b"}, {"a/", "a"},         {"./x", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(directory_of(c.path), c.folder) << c.path;
}

class OutputFileIn : public ::testing::Test {
 protected:
  testing::TempFolder dir;
  // The folder's own name with every link resolved, as link_target gives names.
  std::string real(const std::string& name) {
    char* resolved = ::realpath(dir.path().c_str(), nullptr);
    std::string out = std::string(resolved) + "/" + name;
    std::free(resolved);
    return out;
  }
  void touch(const std::string& name) { std::ofstream(dir.path(name)) << "x"; }
  void link(const std::string& to, const std::string& name) {
    ASSERT_EQ(::symlink(to.c_str(), dir.path(name).c_str()), 0) << name;
  }
};

TEST_F(OutputFileIn, LinkTargetFollowsEveryLinkToWhatOpeningWouldWrite) {
  touch("file");
  ASSERT_EQ(::mkdir(dir.path("sub").c_str(), 0755), 0);
  link("file", "to_file");
  link("to_file", "to_to_file");
  link("new", "dangling");                      // relative: from the link's folder
  link("dangling", "to_dangling");              // a chain ending in a missing name
  link(dir.path("sub/fresh"), "absolute_new");  // an absolute dangling link
  link("loop_b", "loop_a");
  link("loop_a", "loop_b");
  const struct {
    std::string path, target;
  } cases[] = {
      {dir.path("file"), dir.path("file")},        // no link: the path as given
      {dir.path("missing"), dir.path("missing")},  // nothing there: the path as given
      {dir.path("to_file"), real("file")},         // a link to a file: its real name
      {dir.path("to_to_file"), real("file")},      // through two links
      {dir.path("dangling"), dir.path("new")},     // the name the link names
      {dir.path("to_dangling"), dir.path("new")},  // the end of the chain
      {dir.path("absolute_new"), dir.path("sub/fresh")},
      {dir.path("loop_a"), dir.path("loop_a")},  // a loop leads nowhere: the path itself
  };
  for (const auto& c : cases) EXPECT_EQ(link_target(c.path), c.target) << c.path;
}

TEST_F(OutputFileIn, CheckOutputPathRefusesWhatCannotTakeTheFile) {
  touch("file");
  ASSERT_EQ(::mkdir(dir.path("sub").c_str(), 0755), 0);
  link("sub", "to_folder");
  link("no_such_folder/new", "into_nowhere");
  const struct {
    std::string path;
    bool writable;
  } cases[] = {
      {"", true},                // no output asked for
      {dir.path("file"), true},  // replaced
      {dir.path("new"), true},   // created
      {dir.path("sub/new"), true},
      {"/dev/null", true},             // a device, written directly
      {dir.path("sub"), false},        // a folder
      {dir.path("to_folder"), false},  // a link to a folder
      {dir.path("no_such_folder/new"), false},
      {dir.path("into_nowhere"), false},  // a link into a missing folder
      {dir.path("file/new"), false},      // a file taken for a folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.writable) {
      EXPECT_NO_THROW(check_output_path(c.path, "cannot write x: "));
    } else {
      testing::expect_failure([&] { check_output_path(c.path, "cannot write x: "); },
                              "cannot write x: " + c.path);
    }
  }
  // Nothing is left behind: no probe file, no new file.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"file", "into_nowhere", "sub", "to_folder"}));
  EXPECT_EQ(dir.entries("sub"), std::vector<std::string>{});
}

TEST_F(OutputFileIn, SameOutputFileWhenBothWritesReplaceOneFile) {
  touch("file");
  touch("other");
  ASSERT_EQ(::link(dir.path("file").c_str(), dir.path("hard").c_str()), 0);
  link("file", "soft");
  link("new", "to_new");
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {dir.path("file"), dir.path("file"), true},
      {dir.path("file"), dir.path("soft"), true},  // through a link
      {dir.path("file"), dir.path("hard"), true},  // a hard link
      {dir.path("file"), dir.path("./file"), true},
      {dir.path("new"), dir.path("./new"), true},   // one new name, spelled twice
      {dir.path("new"), dir.path("to_new"), true},  // a new name and a link to it
      {dir.path("file"), dir.path("other"), false},
      {dir.path("file"), dir.path("new"), false},  // one exists, one does not
      {dir.path("new"), dir.path("newer"), false},
      {"/dev/null", "/dev/null", false},  // a device takes both writes in turn
      {"", "", false},                    // no outputs
      {dir.path("file"), "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_output_file(c.a, c.b), c.same) << c.a << " and " << c.b;
    EXPECT_EQ(same_output_file(c.b, c.a), c.same) << c.b << " and " << c.a;
  }
}

// The table has room for eight files; a path too long for a slot, or a ninth file, gets -1,
// and a forgotten slot is free again.
TEST(OutputFile, TemporaryFileSlots) {
  std::vector<int> slots;
  for (int n = 0; n < 8; ++n) {
    slots.push_back(remember_temporary_file("/tmp/conirank-slot-" + std::to_string(n)));
    EXPECT_GE(slots.back(), 0);
  }
  EXPECT_EQ(remember_temporary_file("/tmp/one-too-many"), -1);
  forget_temporary_file(slots[3]);
  EXPECT_EQ(remember_temporary_file("/tmp/again"), slots[3]);
  for (const int s : slots) forget_temporary_file(s);
  EXPECT_EQ(remember_temporary_file(std::string(5000, 'x')), -1);
  forget_temporary_file(-1);  // harmless, as is a slot out of range
  forget_temporary_file(8);
  const int s = remember_temporary_file("/tmp/after");
  EXPECT_GE(s, 0);
  forget_temporary_file(s);
}

}  // namespace
}  // namespace conirank
