// Completion markers and the rule by which a downloaded file counts as present.
#include <gtest/gtest.h>

#include "logging/log.h"
#include "support/temp_dir.h"
#include "utils/download_marker.h"

namespace murmex {
namespace {

namespace fs = std::filesystem;
using namespace downloader;

// Each row creates one file of the given size, puts a marker beside it if the row has one, and
// compares both the verdict and the expected warning.
TEST(DownloadMarker, CompletenessRules) {
  struct Case {
    const char* name;
    size_t size;
    const char* marker;  // null: no marker file
    bool require_min;
    uint64_t min;
    bool complete;
    const char* warning;  // expected log event, or null
  };
  // With no marker, size alone decides: 99 bytes against a minimum of 100 fail when the minimum is
  // enforced and pass when it is not. A marker must parse, and its bytes must equal the file size;
  // expected_bytes is compared too unless it is absent, null or 0, so 12 against 10 fails. An
  // empty file fails even when its marker agrees. Version 7 is accepted, while 256 makes the
  // marker invalid.
  const Case cases[] = {
      {"empty file, marker says 0", 0, R"({"version":1,"bytes":0,"expected_bytes":null})", false, 0, false, nullptr},
      {"at minimum, no marker", 100, nullptr, true, 100, true, nullptr},
      {"one byte short", 99, nullptr, true, 100, false, nullptr},
      {"short but minimum not enforced", 99, nullptr, false, 100, true, nullptr},
      {"marker agrees", 10, R"({"version":1,"bytes":10,"expected_bytes":null})", true, 1, true, nullptr},
      {"announced 0", 10, R"({"version":1,"bytes":10,"expected_bytes":0})", true, 1, true, nullptr},
      {"announced length differs", 10, R"({"version":1,"bytes":10,"expected_bytes":12})", true, 1, false,
       "download_completion_marker_expected_size_mismatch"},
      {"written length differs", 10, R"({"version":1,"bytes":9})", true, 1, false,
       "download_completion_marker_size_mismatch"},
      {"bytes missing", 10, R"({"version":1})", true, 1, false, "download_completion_marker_invalid"},
      {"not JSON", 10, "garbage", true, 1, false, "download_completion_marker_invalid"},
      {"repeated key", 10, R"({"version":1,"bytes":10,"bytes":10})", true, 1, false,
       "download_completion_marker_invalid"},
      {"negative bytes", 10, R"({"version":1,"bytes":-10})", true, 1, false, "download_completion_marker_invalid"},
      {"version too big", 10, R"({"version":256,"bytes":10})", true, 1, false, "download_completion_marker_invalid"},
      {"other version, unknown key", 10, R"({"version":7,"bytes":10,"extra":true})", true, 1, true, nullptr},
  };
  for (const auto& c : cases) {
    // A new folder per row keeps one row's marker from deciding the next row's result.
    test::TempDir dir;
    fs::path file = dir / "model.onnx";
    test::write_file(file, std::string(c.size, 'x'));
    if (c.marker) test::write_file(dir / "model.onnx.download-complete.json", c.marker);
    log::ScopedCapture cap;
    EXPECT_EQ(downloaded_file_is_complete(file, c.require_min, c.min), c.complete) << c.name;
    if (c.warning) {
      const auto* rec = cap.find(c.warning);
      // The fatal form is needed because rec is dereferenced next. A failure here leaves the whole
      // test, so later rows are not run.
      ASSERT_NE(rec, nullptr) << c.name;
      EXPECT_EQ(rec->level, log::Level::Warn);
    }
    EXPECT_TRUE(fs::exists(file)) << "the check never removes anything: " << c.name;
  }
}

TEST(DownloadMarker, InvalidMarkerErrorNamesTheParseFailure) {
  test::TempDir dir;
  test::write_file(dir / "a.bin", "abc");
  // A lone brace is unfinished JSON. The minimum is off and the file is not empty, so the broken
  // marker is what makes the result false.
  test::write_file(dir / "a.bin.download-complete.json", "{");
  log::ScopedCapture cap;
  EXPECT_FALSE(downloaded_file_is_complete(dir / "a.bin", false, 0));
  const auto* rec = cap.find("download_completion_marker_invalid");
  ASSERT_NE(rec, nullptr);
  bool found = false;
  for (const auto& f : rec->fields)
    if (f.name == "error") found = f.value.starts_with("Failed to parse marker: ");
  EXPECT_TRUE(found);
}

TEST(DownloadMarker, DirectoriesAndMissingFilesAreNotComplete) {
  test::TempDir dir;
  fs::create_directory(dir / "model.onnx");
  // The minimum is off in both calls, so neither result can come from comparing a size with it.
  EXPECT_FALSE(downloaded_file_is_complete(dir / "model.onnx", false, 0));
  EXPECT_FALSE(downloaded_file_is_complete(dir / "absent.onnx", false, 0));
}

TEST(DownloadMarker, WrittenMarkerHasTheFixedLayoutAndRoundTrips) {
  test::TempDir dir;
  fs::path file = dir / "silero_vad.onnx";
  test::write_file(file, std::string(12, 'v'));
  ASSERT_TRUE(write_completion_marker(file, 12, std::nullopt));
  // The comparison is byte for byte: two-space indents, this key order, null when no expected
  // length was given, and no newline at the end.
  EXPECT_EQ(test::read_file(dir / "silero_vad.onnx.download-complete.json"),
            "{\n  \"version\": 1,\n  \"bytes\": 12,\n  \"expected_bytes\": null\n}");
  EXPECT_TRUE(downloaded_file_is_complete(file, true, 12));
  // Writing again replaces the old marker, so the value read back is 12 and not the earlier null.
  ASSERT_TRUE(write_completion_marker(file, 12, 12));
  EXPECT_EQ(parse_marker(test::read_file(dir / "silero_vad.onnx.download-complete.json"))->expected_bytes, 12u);
  // A bare file name has no parent folder; no marker path is formed for it, and the write reports
  // failure.
  EXPECT_FALSE(completion_marker_path("silero_vad.onnx").has_value());
  EXPECT_FALSE(write_completion_marker("silero_vad.onnx", 1, std::nullopt).has_value());
}

TEST(DownloadMarker, RemovesFileTemporaryAndMarkerQuietly) {
  test::TempDir dir;
  fs::path file = dir / "silero_vad.onnx";
  for (const char* name : {"silero_vad.onnx", "silero_vad.onnx.tmp", "silero_vad.onnx.download-complete.json",
                           "other.onnx"})
    test::write_file(dir / name, "x");
  remove_download_artifacts(file);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(dir / "silero_vad.onnx.tmp"));
  EXPECT_FALSE(fs::exists(dir / "silero_vad.onnx.download-complete.json"));
  EXPECT_TRUE(fs::exists(dir / "other.onnx"));

  // Opened after the first removal, so only records from the second call count.
  log::ScopedCapture cap;
  remove_download_artifacts(file);  // nothing left: nothing logged
  EXPECT_TRUE(cap.records().empty());
}

}  // namespace
}  // namespace murmex
