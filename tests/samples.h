// The real sample archives the tests read in place (QX_SAMPLES_DIR). A fresh
// clone may not have them: a test that needs one skips, naming what is
// missing, instead of failing or crashing.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

// Skips the running test when `sample_path` (a sample file or folder) is absent.
// Use it in a test body or a fixture's SetUp, where GTEST_SKIP may return.
#define QX_SKIP_WITHOUT_SAMPLE(sample_path)                                         \
  do {                                                                              \
    const std::filesystem::path qx_sample_path_(sample_path);                       \
    std::error_code qx_sample_ec_;                                                  \
    if (!std::filesystem::exists(qx_sample_path_, qx_sample_ec_))                   \
      GTEST_SKIP() << "sample not available: " << qx_sample_path_.string();         \
  } while (0)

// Skips the running test when the samples folder itself is absent.
#define QX_SKIP_WITHOUT_SAMPLES() QX_SKIP_WITHOUT_SAMPLE(QX_SAMPLES_DIR)
