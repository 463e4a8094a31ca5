// The matrix export options and the --verify mode, through the program itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace conirank {
namespace {

namespace fs = std::filesystem;

using testing::ProcessResult;
using testing::read_file;

// Each test runs the program in the folder files/ of a fresh temporary folder.
class ExportVerifyCli : public testing::TempFolderTest {
 protected:
  void SetUp() override { fs::create_directories(path("files")); }

  ProcessResult run(const std::vector<std::string>& args) const {
    return testing::run_conirank(args, {path("files"), ""});
  }
  std::string file(const std::string& name) const { return path("files/" + name); }
  std::vector<std::string> files() const { return folder_.entries("files"); }
};

// The seconds are the only part of a run's output that may change from run to run.
std::string without_seconds(const std::string& text) {
  static const std::regex seconds("(seconds=|_seconds\": )[0-9.e+-]+");
  return std::regex_replace(text, seconds, "$1S");
}

const char* const kUsage =
    "usage: conirank --self-test | --case m t [--max-seconds S] [--max-support N]"
    " [--max-pivot-nonzeros N] [--certificate FILE] [--export-matrix FILE]"
    " [--export-pivot-rows FILE] [--export-dependencies FILE] [--threads N] | --verify CERT | --check-dependencies FILE\n";

TEST_F(ExportVerifyCli, ExportingAndVerifyingChangeNoOtherOutput) {
  // Proved, rank deficient, and stopped by the support limit part way.
  for (const std::vector<std::string>& c :
       {std::vector<std::string>{"4", "5"}, {"3", "1"}, {"4", "5", "--max-support", "40"}}) {
    std::vector<std::string> plain = {"--case"};
    plain.insert(plain.end(), c.begin(), c.end());
    std::vector<std::string> exporting = plain;
    plain.insert(plain.end(), {"--certificate", "plain.json"});
    exporting.insert(exporting.end(), {"--export-matrix", "a.sms", "--certificate", "exp.json",
                                       "--export-pivot-rows", "p.sms"});
    const ProcessResult a = run(plain);
    const ProcessResult b = run(exporting);
    SCOPED_TRACE(a.out);
    EXPECT_EQ(a.status, b.status);
    EXPECT_NE(a.out.find("RESULT "), std::string::npos);
    EXPECT_EQ(without_seconds(a.out), without_seconds(b.out));
    EXPECT_EQ(without_seconds(testing::without_notes(a.err)),
              without_seconds(testing::without_notes(b.err)));
    const std::string certificate = read_file(file("plain.json"));
    EXPECT_EQ(without_seconds(certificate), without_seconds(read_file(file("exp.json"))));
    EXPECT_EQ(files(), (std::vector<std::string>{"a.sms", "a.sms.names", "exp.json", "p.sms",
                                                 "p.sms.names", "plain.json"}));

    const ProcessResult v = run({"--verify", "plain.json"});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, "VERIFY m=" + c[0] + " t=" + c[1] + " match=yes\n");
    // The run again shows the PROGRESS lines of the case itself.
    EXPECT_EQ(without_seconds(v.err), without_seconds(testing::without_notes(a.err)));
    EXPECT_EQ(read_file(file("plain.json")), certificate);
    EXPECT_EQ(files(), (std::vector<std::string>{"a.sms", "a.sms.names", "exp.json", "p.sms",
                                                 "p.sms.names", "plain.json"}));
    for (const std::string& f : files()) fs::remove(file(f));
  }
}

TEST_F(ExportVerifyCli, TheNamesOfAnExportAreAnOutputOfTheirOwn) {
  // Another output on the names of an export is refused before the case, as two outputs on
  // one file are; an export to a device has no names beside it.
  ProcessResult r =
      run({"--case", "1", "1", "--export-matrix", "m.sms", "--certificate", "m.sms.names"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "ERROR two outputs name the same file: --certificate m.sms.names and the names of "
            "--export-matrix m.sms.names\n");
  r = run({"--case", "1", "1", "--export-matrix", "m.sms", "--export-pivot-rows", "m.sms.names"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(files().empty());
  r = run({"--case", "1", "1", "--export-matrix", "/dev/null"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(files().empty());
}

TEST_F(ExportVerifyCli, ExportOptionsFollowThePairRules) {
  // The last occurrence wins; an empty value writes nothing; a value is taken verbatim.
  ProcessResult r = run({"--case", "1", "1", "--export-matrix", "first.sms", "--export-matrix",
                         "last.sms", "--export-pivot-rows", "p.sms", "--export-pivot-rows", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files(), (std::vector<std::string>{"last.sms", "last.sms.names"}));
  EXPECT_EQ(read_file(file("last.sms")).substr(0, 8), "20 12 M\n");
  for (const std::string& f : files()) fs::remove(file(f));

  r = run({"--case", "1", "1", "--export-pivot-rows", "--max-seconds"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files(), (std::vector<std::string>{"--max-seconds", "--max-seconds.names"}));
  EXPECT_EQ(read_file(file("--max-seconds")).substr(0, 8), "12 12 M\n");
  for (const std::string& f : files()) fs::remove(file(f));

  for (const char* name : {"--export-matrix", "--export-pivot-rows"}) {
    r = run({"--case", "1", "1", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("ERROR unknown or incomplete option: ") + name + "\n");
  }
}

TEST_F(ExportVerifyCli, UnwritableExportIsAnErrorAfterTheResult) {
  // /dev/full takes the open and fails at the write, after the RESULT line (a path that cannot
  // even be opened fails before the walk). The certificate, written before, is kept.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string path = "/dev/full";
  struct Row {
    const char* option;
    const char* message;
  };
  for (const Row& row : {Row{"--export-matrix", "ERROR cannot write matrix: "},
                         Row{"--export-pivot-rows", "ERROR cannot write pivot rows: "},
                         Row{"--export-dependencies", "ERROR cannot write dependencies: "}}) {
    const ProcessResult r = run({"--case", "3", "1", row.option, path, "--certificate", "c.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nRESULT "), std::string::npos);
    EXPECT_EQ(r.err, row.message + path + "\n");
    EXPECT_EQ(files(), std::vector<std::string>{"c.json"});
    fs::remove(file("c.json"));
  }
}

TEST_F(ExportVerifyCli, VerifyReportsMismatchesAndRefusals) {
  ASSERT_EQ(run({"--case", "4", "5", "--certificate", "c.json"}).status, 0);
  std::string text = read_file(file("c.json"));
  text.replace(text.find("\"stored_pivot_nonzeros\": 11004"), 30,
               "\"stored_pivot_nonzeros\": 11005");
  std::ofstream(file("bad.json"), std::ios::binary) << text;

  ProcessResult r = run({"--verify", "bad.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "VERIFY m=4 t=5 match=no differing=stored_pivot_nonzeros\n"
            "VERIFY_FIELD name=stored_pivot_nonzeros recorded=11005 recomputed=11004\n");
  EXPECT_EQ(r.err, "ERROR certificate does not match: bad.json\n");

  r = run({"--verify", "absent.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR cannot read certificate: absent.json\n");

  r = run({"--verify", "."});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR cannot read certificate: .\n");

  // An endless file is read no further than the largest certificate can be.
  if (fs::exists("/dev/zero")) {
    r = run({"--verify", "/dev/zero"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR malformed certificate: /dev/zero\n");
  }

  std::ofstream(file("foreign.json")) << "{\"schema\": \"another-tool-v3\", \"rank\": 1}\n";
  r = run({"--verify", "foreign.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR foreign certificate: foreign.json\n");

  ASSERT_EQ(run({"--case", "4", "5", "--max-seconds", "1e-9", "--certificate", "t.json"}).status,
            4);
  r = run({"--verify", "t.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR cannot re-check a run stopped by wall_time_limit: t.json\n");

  // A re-check given a time limit it cannot keep is cut short: not verified, status 4, no
  // ERROR line; the last --max-seconds wins.
  ASSERT_EQ(run({"--case", "4", "5", "--certificate", "c.json"}).status, 0);
  r = run({"--verify", "c.json", "--max-seconds", "3600", "--max-seconds", "1e-9"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "VERIFY m=4 t=5 match=unknown stop_reason=wall_time_limit\n");
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
  EXPECT_EQ(run({"--verify", "c.json", "--max-seconds", "3600"}).status, 0);

  // --no-walk: only the checks that need no run. A consistent certificate, one stopped by the
  // clock too, gives its line and status 0; a broken one its ERROR line, as --verify does
  // before its walk, and a closed-form mismatch the same lines as --verify.
  for (const char* name : {"c.json", "t.json", "bad.json"}) {
    r = run({"--verify", name, "--no-walk"});
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(r.out, "VERIFY m=4 t=5 consistent=yes\n");
    EXPECT_EQ(r.err, "");
  }
  text = read_file(file("c.json"));
  text.replace(text.find("\"rank\": 186"), 11, "\"rank\": 187");
  std::ofstream(file("broken.json"), std::ios::binary) << text;
  r = run({"--verify", "broken.json", "--no-walk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR inconsistent certificate field: rank\n");
  text = read_file(file("c.json"));
  text.replace(text.find("\"expected_columns\": 186"), 23, "\"expected_columns\": 187");
  std::ofstream(file("count.json"), std::ios::binary) << text;
  r = run({"--verify", "count.json", "--no-walk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "VERIFY m=4 t=5 match=no differing=expected_columns\n"
            "VERIFY_FIELD name=expected_columns recorded=187 recomputed=186\n");
  EXPECT_EQ(r.err, "ERROR certificate does not match: count.json\n");
  for (const char* name : {"absent.json", "foreign.json"}) {
    EXPECT_EQ(run({"--verify", name, "--no-walk"}).err, run({"--verify", name}).err);
  }

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--verify"},
        {"--verify", "c.json", "--no-walk", "--threads", "2"},
        {"--verify", "c.json", "extra"},
        {"--Verify", "c"},
        {"--verify", "c.json", "--max-support", "1"},
        {"--verify", "c.json", "--max-seconds"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testing::without_notes(r.err), kUsage);
  }
}

}  // namespace
}  // namespace conirank
