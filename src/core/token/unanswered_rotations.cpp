#include "core/token/unanswered_rotations.hpp"

#include <chrono>

namespace quillora::core {
namespace {

// A note outlives any database outage the client would sit through, and a refresh token
// presented again later is a replay as usual.
constexpr auto kLifetime = std::chrono::hours(1);
// Rotations fail without an answer only while the database is failing; the bound keeps a long
// outage under heavy load from growing the registry without limit.
constexpr std::size_t kMaxEntries = 10000;

}  // namespace

void UnansweredRotations::Note(const std::string& presentedJti, const std::string& successorJti) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kMaxEntries) {
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.NotedAt > kLifetime; });
    if (entries_.size() >= kMaxEntries) {
      entries_.erase(entries_.begin());
    }
  }
  entries_[presentedJti] = Entry{successorJti, now};
}

std::optional<std::string> UnansweredRotations::SuccessorOf(const std::string& presentedJti) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(presentedJti);
  if (found == entries_.end() || clock_.Now() - found->second.NotedAt > kLifetime) {
    return std::nullopt;
  }
  return found->second.SuccessorJti;
}

}  // namespace quillora::core
