#include "shell/dispatcher.hpp"
namespace velk::shell {
bool invoke_handler(std::shared_ptr<proxy::ProxyState>, const std::string&, nlohmann::json, Reply) { return false; }
}
