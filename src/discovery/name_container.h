#pragma once

// The name cache: for each service short name, the current list of its instances as found in
// the name service, and the content (address and port) of every instance node listed.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/clock.h"
#include "name_node.pb.h"

namespace k3::discovery {

using NameNodeContent = nameservice::NameNodeContent;

inline constexpr const char* kHeartbeatNs = "heartbeatns";
inline constexpr const char* kTransferNs = "transferns";
inline constexpr const char* kTransferGray = "transfergray";

struct Instance {
  std::string ip;
  int64_t port = 0;
};

// Thread-safe.
class NameContainer {
 public:
  explicit NameContainer(Random& random) : random_(random) {}

  // Replaces the short name's list: the list is emptied, then, when both lists are non-empty,
  // content k is stored under full name k and full name k appended to the list. True when the
  // list or an address in it changed.
  bool SetNameBatch(const std::string& short_name, const std::vector<std::string>& full_names,
                    const std::vector<NameNodeContent>& contents);

  // One instance picked uniformly at random.
  Result<Instance> GetName(const std::string& short_name) const;
  // Like GetName, but logs the error and returns nothing on failure.
  std::optional<Instance> GetInstance(const std::string& short_name) const;
  // Copies of the contents of every instance, in list order.
  Result<std::vector<NameNodeContent>> GetNameBatch(const std::string& short_name) const;
  // Full name -> content of every instance the short name lists now (empty when unknown).
  std::map<std::string, NameNodeContent> Listed(const std::string& short_name) const;

  // The whole cache as text, for debug log lines.
  std::string DebugString() const;
  // Short name -> list of full names (a copy), for the debug routes.
  std::map<std::string, std::vector<std::string>> Snapshot() const;
  // The instance contents held: one per full name that some short name lists.
  size_t ContentCount() const;

 private:
  // Erases the content of each of `candidates` that no short name lists any more, so that
  // children that come and go leave nothing behind. Needs mu_ held for writing.
  void dropUnlistedLocked(const std::vector<std::string>& candidates);

  Random& random_;
  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::map<std::string, NameNodeContent> map_nnc_;                  // full name -> content
  std::map<std::string, std::vector<std::string>> map_name_values_;  // short name -> full names
};

}  // namespace k3::discovery
