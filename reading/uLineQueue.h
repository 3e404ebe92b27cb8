#pragma once

// The readings waiting to start, each on its line (the endpoint it uses). A
// line is busy while a reading or a hold uses it. The queue offers the
// earliest waiting reading of the free lines, by due time and then by job, so
// that a busy line's readings hold up no other; each step is O(log n). A
// reading taken out keeps its node for its next turn, so a job that goes
// round allocates nothing here.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace tezora {

class TLineQueue {
 public:
  struct TDue {
    std::chrono::steady_clock::time_point When;
    std::uint64_t Job = 0;
    auto operator<=>(const TDue&) const = default;
  };
  using TDueSet = std::set<TDue>;
  // The node of a reading between its turns, kept by its job.
  using TNode = TDueSet::node_type;

  struct TLine {
    std::string_view Name;  // the key it is kept under
    TDueSet Waiting;        // its readings not started, by due time
    TNode Offered;          // the node of its entry among the offers, while not offered
    std::size_t Users = 0;  // jobs and holds
    bool Busy = false;
    std::chrono::steady_clock::time_point PassStart;  // when its running pass began
  };

  // The line of this name, created on its first use; Leave once done with it.
  TLine& Use(std::string name);
  // The line of this name, if it is in use.
  [[nodiscard]] const TLine* Find(std::string_view name) const;
  // Forgets the line when nothing uses it any more.
  void Leave(TLine& line);

  // Queues a reading of `line`, in `node` when it has one.
  void Push(TLine& line, TDue due, TNode& node);
  // Takes a queued reading out again, its node into `node`.
  void Erase(TLine& line, TDue due, TNode& node);

  // The earliest reading of a free line; nullptr when there is none.
  [[nodiscard]] const TDue* First() const;
  // Takes the first reading of the free `line` out, its node into `node`;
  // the line is busy.
  void Start(TLine& line, TNode& node);
  // Takes the first reading of the busy `line` out, its node into `node`:
  // the line stays busy for it.
  void Continue(TLine& line, TNode& node);
  // Makes the free `line` busy without a reading: its readings wait.
  void Hold(TLine& line);
  // The busy `line` is free again: its first reading is offered; a line
  // nothing uses any more is forgotten.
  void Free(TLine& line);

 private:
  void Offer(TLine& line);
  void Withdraw(TLine& line);

  std::map<std::string, TLine, std::less<>> FLines;
  TDueSet FOffers;  // the first waiting reading of each free line
};

}  // namespace tezora
