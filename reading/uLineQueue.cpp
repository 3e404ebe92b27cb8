#include "reading/uLineQueue.h"

#include <utility>

namespace tezora {

namespace {

void Insert(TLineQueue::TDueSet& set, TLineQueue::TNode& node, TLineQueue::TDue due) {
  if (node.empty()) {
    set.insert(due);
    return;
  }
  node.value() = due;
  set.insert(std::move(node));
}

}  // namespace

TLineQueue::TLine& TLineQueue::Use(std::string name) {
  const auto [it, added] = FLines.try_emplace(std::move(name));
  TLine& line = it->second;
  if (added) line.Name = it->first;
  ++line.Users;
  return line;
}

void TLineQueue::Leave(TLine& line) {
  if (--line.Users == 0 && !line.Busy) FLines.erase(FLines.find(line.Name));
}

void TLineQueue::Push(TLine& line, TDue due, TNode& node) {
  const bool first = line.Waiting.empty() || due < *line.Waiting.begin();
  if (first) Withdraw(line);
  Insert(line.Waiting, node, due);
  if (first) Offer(line);
}

void TLineQueue::Erase(TLine& line, TDue due, TNode& node) {
  const bool first = *line.Waiting.begin() == due;
  if (first) Withdraw(line);
  node = line.Waiting.extract(due);
  if (first) Offer(line);
}

const TLineQueue::TDue* TLineQueue::First() const {
  return FOffers.empty() ? nullptr : &*FOffers.begin();
}

void TLineQueue::Start(TLine& line, TNode& node) {
  Withdraw(line);
  node = line.Waiting.extract(line.Waiting.begin());
  line.Busy = true;
}

const TLineQueue::TLine* TLineQueue::Find(std::string_view name) const {
  const auto found = FLines.find(name);
  return found == FLines.end() ? nullptr : &found->second;
}

void TLineQueue::Continue(TLine& line, TNode& node) {
  node = line.Waiting.extract(line.Waiting.begin());
}

void TLineQueue::Hold(TLine& line) {
  Withdraw(line);
  line.Busy = true;
}

void TLineQueue::Free(TLine& line) {
  line.Busy = false;
  if (line.Users == 0) {
    FLines.erase(FLines.find(line.Name));
    return;
  }
  Offer(line);
}

void TLineQueue::Offer(TLine& line) {
  if (!line.Busy && !line.Waiting.empty()) Insert(FOffers, line.Offered, *line.Waiting.begin());
}

void TLineQueue::Withdraw(TLine& line) {
  if (!line.Busy && !line.Waiting.empty()) line.Offered = FOffers.extract(*line.Waiting.begin());
}

}  // namespace tezora
