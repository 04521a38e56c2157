#pragma once

// Collects every case a CaseBatch hands out until it has ended, with a limit
// so that a fault fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

#include "engine/case_batch.h"

namespace cvn {

inline std::vector<IndexedOutput> drain(CaseBatch& batch, std::chrono::seconds limit) {
  using namespace std::chrono_literals;
  std::vector<IndexedOutput> all;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<IndexedOutput> some = batch.wait_for(100ms);
    for (IndexedOutput& one : some) all.push_back(std::move(one));
    if (some.empty() && !batch.running()) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the batch did not end";
      break;
    }
  }
  return all;
}

}  // namespace cvn
