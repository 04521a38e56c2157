#pragma once

// Chooses which task a free slot runs next when tasks come in groups that a
// slot runs cheaper once it has run one of them (cases of one library section
// on a worker that loaded that section). A slot stays with its group while the
// group has tasks; a slot whose group is done takes the group with the lowest
// pending task that no other slot holds. When every group with tasks left is
// held, the slot joins the one with the most work left per holder, but only
// when that work outlasts what a change of group has cost so far: a slot
// that would spend longer switching than the holders need to finish stays
// idle instead. Without groups (or with one group) tasks go in index order,
// as a shared counter hands them out.
//
// Costs are learned as the batch runs: the first task a slot runs after it
// changes group (its load included) and the tasks after it. Until a change
// has been seen, joining is free. Thread-safe; one picker per batch.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace ocp {

class GroupedTaskPicker {
 public:
  static constexpr std::size_t kNoGroup = std::numeric_limits<std::size_t>::max();

  // groups[i] is task i's group, any numbers (dense ones cost less memory);
  // empty means one group for all tasks.
  GroupedTaskPicker(std::size_t task_count, const std::vector<std::size_t>& groups,
                    std::size_t slot_count)
      : slots_(slot_count), task_count_(task_count) {
    if (groups.empty()) {
      pending_.resize(1);
      for (std::size_t i = 0; i < task_count; ++i) pending_[0].push_back(i);
    } else {
      for (std::size_t i = 0; i < task_count; ++i) {
        const std::size_t group = groups[i];
        if (group >= pending_.size()) pending_.resize(group + 1);
        pending_[group].push_back(i);
      }
    }
    holders_.assign(pending_.size(), 0);
  }

  // The next task for the slot, nullopt when it has none to run (every task
  // is taken, or the groups left are better finished by their holders); the
  // slot is then retired: it gets no task of this batch any more.
  [[nodiscard]] std::optional<std::size_t> next(std::size_t slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    SlotState& state = slots_.at(slot);
    if (state.retired) return std::nullopt;
    const std::size_t own = state.group;
    if (own != kNoGroup && !pending_[own].empty()) {
      state.switched = false;
      return take(own);
    }
    const std::size_t chosen = choose(own);
    if (chosen == kNoGroup) {
      if (own != kNoGroup) --holders_[own];
      state.group = kNoGroup;
      state.retired = true;
      return std::nullopt;
    }
    if (own != kNoGroup) --holders_[own];
    ++holders_[chosen];
    state.group = chosen;
    state.switched = true;
    return take(chosen);
  }

  // What the slot's last task (from next) took.
  void finished(std::size_t slot, std::chrono::nanoseconds took) {
    std::lock_guard<std::mutex> lock(mutex_);
    SlotState& state = slots_.at(slot);
    const double seconds = std::chrono::duration<double>(took).count();
    if (state.switched) {
      switch_seconds_ += seconds;
      ++switches_;
    } else {
      stay_seconds_ += seconds;
      ++stays_;
    }
  }

  // True when next would give the slot nothing, whatever ends meanwhile.
  [[nodiscard]] bool retired(std::size_t slot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.at(slot).retired;
  }

  // Every task is taken.
  [[nodiscard]] bool exhausted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_ == task_count_;
  }

 private:
  struct SlotState {
    std::size_t group = kNoGroup;
    bool switched = false;  // its last task was its first of its group
    bool retired = false;   // given nothing once: nothing more in this batch
  };

  std::size_t take(std::size_t group) {
    const std::size_t task = pending_[group].front();
    pending_[group].pop_front();
    ++taken_;
    return task;
  }

  std::size_t choose(std::size_t own) const {
    // A group nobody holds, the one whose next task comes first.
    std::size_t best = kNoGroup;
    for (std::size_t g = 0; g < pending_.size(); ++g) {
      const std::size_t holders = holders_[g] - (g == own ? 1 : 0);
      if (pending_[g].empty() || holders > 0) continue;
      if (best == kNoGroup || pending_[g].front() < pending_[best].front()) best = g;
    }
    if (best != kNoGroup) return best;
    // Every group left is held: join the one with the most work per holder,
    // when that work is longer than a change of group takes.
    double most = -1.0;
    for (std::size_t g = 0; g < pending_.size(); ++g) {
      if (pending_[g].empty()) continue;
      const double per_holder =
          static_cast<double>(pending_[g].size()) / static_cast<double>(holders_[g]);
      if (per_holder > most) {
        most = per_holder;
        best = g;
      }
    }
    if (best == kNoGroup || switches_ == 0 || stays_ == 0) return best;
    const double switch_cost = switch_seconds_ / static_cast<double>(switches_);
    const double stay_cost = stay_seconds_ / static_cast<double>(stays_);
    return most * stay_cost > switch_cost ? best : kNoGroup;
  }

  mutable std::mutex mutex_;
  std::vector<std::deque<std::size_t>> pending_;  // per group, ascending
  std::vector<std::size_t> holders_;              // slots whose group it is
  std::vector<SlotState> slots_;
  std::size_t task_count_ = 0;
  std::size_t taken_ = 0;
  double switch_seconds_ = 0.0;
  std::uint64_t switches_ = 0;
  double stay_seconds_ = 0.0;
  std::uint64_t stays_ = 0;
};

}  // namespace ocp
