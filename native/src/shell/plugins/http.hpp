#pragma once
// The HTTP plug-in ("http"): the pages' fetch through the native client, not
// bound by the web view's cross-origin rules. A request is made (`fetch`),
// sent (`fetch_send`, answering the head), and its body read chunk by chunk
// as it arrives (`fetch_read_body`); either step can be cancelled. Redirects
// are followed hop by hop, each hop held to the scope like the first URL.

#include "shell/plugins/plugin.hpp"

#include <memory>
#include <string>
#include <vector>

namespace velk::shell {

class HttpPlugin {
 public:
  // `scope`: URL globs a request must match.
  explicit HttpPlugin(std::vector<std::string> scope);
  ~HttpPlugin();
  HttpPlugin(const HttpPlugin&) = delete;
  HttpPlugin& operator=(const HttpPlugin&) = delete;

  void register_into(PluginRegistry& registry);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velk::shell
