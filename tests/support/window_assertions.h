// Assertions on the program's real window for GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/program_window.h"

namespace sarvo::testing {

// The window shows `path` (with its title) within `timeout`, and its pixels then stay the same
// for `quiet` (fonts and blocks that load later have drawn).
inline ::testing::AssertionResult shows_settled(ProgramWindow& window, const std::string& path,
                                                std::chrono::milliseconds timeout,
                                                std::chrono::milliseconds quiet = std::chrono::milliseconds(700)) {
  if (!window.wait_for_page(path, timeout)) {
    auto p = window.page();
    return ::testing::AssertionFailure() << "expected " << path << ", the window shows "
                                         << (p ? p->path + " (" + p->title + ")" : std::string("nothing"))
                                         << (window.running() ? " (" + window.describe_state() + ")"
                                                              : std::string("; the program ended"));
  }
  if (!window.wait_until_still(quiet, std::chrono::seconds(20)))
    return ::testing::AssertionFailure() << path << " did not settle";
  return ::testing::AssertionSuccess();
}

}  // namespace sarvo::testing
