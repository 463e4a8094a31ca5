// The JSON certificate of one case, in a fixed key order and layout.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rank/kernels/rank_result.hpp"

namespace conirank {

// The "schema" value that names this certificate format.
inline constexpr const char* kCertificateSchema = "brevan-three-conics-full-rank-v1";

// The certificate document as text.
std::string certificate_text(std::int32_t m, std::int32_t t, std::int64_t expected_columns,
                             const RankResult& result, const std::string& verdict,
                             const Limits& limits);

// Writes the certificate to path (nothing when path is empty). A regular file (or a path that
// does not exist yet) is replaced atomically: the text goes to a temporary file in the same
// directory (unnamed until complete where the file system allows), is flushed to disk and
// renamed over path, so path holds either its old content or the complete certificate. A
// symbolic link is followed: the file it leads to is replaced, or created when it dangles.
// Anything else (a terminal, a pipe, /dev/stdout, the file standard output or error goes to) is
// written directly, never replaced. Fails with
// "cannot write certificate: " + path when opening, writing or closing fails.
void write_certificate(const std::string& path, std::int32_t m, std::int32_t t,
                       std::int64_t expected_columns, const RankResult& result,
                       const std::string& verdict, const Limits& limits);

// Writes text to path with the same atomic-replace rule; fails with failure_prefix + path.
void write_file_atomically(const std::string& path, const std::string& text,
                           const std::string& failure_prefix);

// Receives the text of a file piece by piece.
using TextSink = std::function<void(std::string_view)>;

// The same as write_file_atomically for a text too large to hold at once: produce is called
// once and hands the text to its sink in pieces, which are buffered and written as they come.
// A write failure fails with failure_prefix + path; any failure, produce's own included,
// leaves path untouched (the temporary file is removed) and is passed on.
void write_file_atomically_streamed(const std::string& path,
                                    const std::function<void(const TextSink&)>& produce,
                                    const std::string& failure_prefix);

// A temporary file being written: its descriptor, its name once it has one, and its slot in
// the table of files a fatal signal removes.
struct TemporaryFile {
  int fd = -1;
  std::string name;
  int slot = -1;

  // Closes and removes it.
  void discard();
};

// A complete output waiting for its name: its file (unnamed where it can be), where it goes,
// and the failure should that fail.
struct PendingOutput {
  TemporaryFile temp;
  std::string target;
  std::string folder;
  std::string failure;
};

// The outputs of one run, given their names together. While a batch is open (the first one
// constructed, until it commits or ends), the atomic writers above write each regular file
// completely but leave it unnamed (or under its hidden temporary name); commit() then puts
// them all in place with the signals that end a run held back (see HoldSignals), so that a run
// those end has written all of its outputs or none. A batch that ends without commit() (a failure
// came first) leaves every path as it was. Outputs written directly (a device, a pipe, the file of
// a standard stream) are not held back.
class OutputBatch {
 public:
  OutputBatch();
  ~OutputBatch();
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;

  // Fails, naming none of the outputs, with "outputs not written: the launcher of the run is
  // gone" when the output guard says so; with a writer's failure when a rename fails.
  void commit();

 private:
  std::vector<PendingOutput> pending_;
  bool open_ = false;
};

// A check made before a batch names its outputs: false when they are no longer wanted (the
// launcher of an MPI run was killed, say). None by default.
void set_output_guard(bool (*still_wanted)());

// Whether a batch of this process has named its outputs (at least one). Read with the signals
// held, or on the signal thread: a commit is then not half done.
bool outputs_named();

}  // namespace conirank
