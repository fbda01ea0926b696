// Refresh-token rotations whose answer never reached the client although they may have
// committed: the transaction that spent the presented token and saved its successor failed at
// its end (typically the database connection died at COMMIT), so the database may hold the
// successor while the client, answered with an error, still holds the presented token.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/clock.hpp"

namespace quillora::core {

class UnansweredRotations {
 public:
  // `clock` must outlive the registry.
  explicit UnansweredRotations(const Clock& clock) : clock_(clock) {}

  // The rotation of `presentedJti` minted `successorJti` and its answer was not sent.
  void Note(const std::string& presentedJti, const std::string& successorJti);
  // The successor noted for `presentedJti`, if one was noted within the last hour.
  std::optional<std::string> SuccessorOf(const std::string& presentedJti) const;

 private:
  struct Entry {
    std::string SuccessorJti;
    TimePoint NotedAt;
  };
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quillora::core
