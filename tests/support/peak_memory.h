// The most memory quillcast-cli held at once while it ran, as the
// preloaded peak_memory_shim writes it.
#ifndef QUILLCAST_TESTS_PEAK_MEMORY_H_
#define QUILLCAST_TESTS_PEAK_MEMORY_H_

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_run.h"
#include "scratch_dir.h"

// Runs quillcast-cli with `options` (its environment extended with the
// shim's) in the working directory; gives its peak in KiB, 0 when the shim
// wrote none.
inline long PeakMemoryOf(const std::string& shim, CliOptions options, CliRun& run, const std::string& input = "") {
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env.push_back("LD_PRELOAD=" + shim);
  options.env.push_back("QUILLCAST_TEST_PEAK_FILE=.peak");
  // The sanitizer's runtime would want to be loaded first.
  options.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                        "verify_asan_link_order=0");
  std::filesystem::remove(".peak");
  run = RunCli(input, options);
  return std::atol(ScratchDir::Read(".peak").c_str());
}

#endif  // QUILLCAST_TESTS_PEAK_MEMORY_H_
