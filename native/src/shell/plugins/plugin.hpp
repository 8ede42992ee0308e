#pragma once
// The plug-in operations the pages call as "plugin:<plugin>|<operation>".

#include "shell/dispatcher.hpp"

#include <map>
#include <string>
#include <utility>

namespace velk::shell {

// Runs on the main thread; does no waiting (long work is spawned) and calls
// `reply` exactly once, from any thread.
using PluginOp = std::function<void(nlohmann::json args, Reply reply)>;

class PluginRegistry {
 public:
  void add(const std::string& plugin, const std::string& operation, PluginOp op) {
    ops_[{plugin, operation}] = std::move(op);
  }
  const PluginOp* find(const std::string& plugin, const std::string& operation) const {
    auto it = ops_.find({plugin, operation});
    return it == ops_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::pair<std::string, std::string>, PluginOp> ops_;
};

}  // namespace velk::shell
