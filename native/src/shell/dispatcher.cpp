/*
 * Maps command names from the pages to calls into the proxy. A static table pairs each name with
 * its expected arguments and a body. The caller's thread only searches that table and spawns a
 * task; the task checks the arguments, awaits the body and hands the outcome to the reply.
 * Argument checks must come before the body, because the bodies read their keys without testing
 * for them.
 */
#include "shell/dispatcher.hpp"

#include "http/extract.hpp"
#include "log/log.hpp"
#include "proxy/commands.hpp"
#include "proxy/downloads.hpp"
#include "proxy/oauth_callback.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <functional>

namespace velk::shell {

namespace {

using proxy::Outcome;
using StatePtr = std::shared_ptr<proxy::ProxyState>;

// One argument as the command reads it: its key and type.
struct Arg {
  std::string key;
  http::FieldType type = http::FieldType::String;
  // When set, the schema check replaces the plain type check and `type` is not consulted.
  const http::Schema* schema = nullptr;  // for record arguments
};

using Body = std::function<runtime::Task<Outcome>(StatePtr, const nlohmann::json& args)>;

// One row of the table. `name` is compared exactly, `args` also fixes the order in which faults
// are reported, and `body` starts the command and returns its task.
struct Command {
  std::string name;
  std::vector<Arg> args;
  Body body;
};

const char* expected_text(http::FieldType t) {
  switch (t) {
    case http::FieldType::String: return "a string";
    case http::FieldType::Object: return "a map";
    default: return "a value";
  }
}

// Reads the arguments in table order; the first fault is the answer.
std::optional<std::string> check_args(const Command& c, const nlohmann::json& args) {
  // A command without arguments accepts anything here, even null. Otherwise a value that is not an
  // object counts as lacking the first key: `revoke_app` called with null reports `appId` as
  // missing.
  for (const auto& a : c.args) {
    if (!args.is_object() || !args.contains(a.key)) {
      return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", a.key, c.name,
                         c.name, a.key);
    }
    const auto& v = args.at(a.key);
    std::optional<std::string> reason;
    if (a.schema) {
      reason = http::check_schema(v, *a.schema);
    } else if (a.type == http::FieldType::String && !v.is_string()) {
      // A key that is present but null ends up here as a wrong type, not as a missing key.
      reason = fmt::format("invalid type: {}, expected {}", http::describe_json(v), expected_text(a.type));
    }
    if (reason) return fmt::format("invalid args `{}` for command `{}`: {}", a.key, c.name, *reason);
  }
  return std::nullopt;
}

// Throws when the key is absent or not a string, so it relies on `check_args` having passed.
std::string str(const nlohmann::json& args, const char* key) { return args.at(key).get<std::string>(); }

// The table keeps a pointer to this schema, so it has to outlive the table's use.
const http::Schema kTokenExchangeRequest{"TokenExchangeRequest",
                                         {{"token_endpoint", http::FieldType::String},
                                          {"client_id", http::FieldType::String},
                                          {"code", http::FieldType::String},
                                          {"redirect_uri", http::FieldType::String},
                                          {"code_verifier", http::FieldType::String}}};

// The values are matched to the fields by position. All five are strings, so a swapped pair would
// still compile and send the wrong value.
proxy::TokenExchangeRequest token_request(const nlohmann::json& req) {
  return {str(req, "token_endpoint"), str(req, "client_id"), str(req, "code"), str(req, "redirect_uri"),
          str(req, "code_verifier")};
}

const std::vector<Command>& commands() {
  // Built on the first call and kept until the program ends, which lets running tasks hold plain
  // pointers to its rows. A new command needs only a row here; the name list and the lookup follow
  // from it.
  static const std::vector<Command> table = {
      {"get_pending_pairings", {}, [](StatePtr s, const nlohmann::json&) { return proxy::get_pending_pairings(s); }},
      {"get_connected_apps", {}, [](StatePtr s, const nlohmann::json&) { return proxy::get_connected_apps(s); }},
      {"approve_pairing", {{"pairingCode"}},
       [](StatePtr s, const nlohmann::json& a) { return proxy::approve_pairing(s, str(a, "pairingCode")); }},
      {"revoke_app", {{"appId"}},
       [](StatePtr s, const nlohmann::json& a) { return proxy::revoke_app(s, str(a, "appId")); }},
      {"set_tessmar_auth", {{"accessToken"}, {"baseUrl"}},
       [](StatePtr s, const nlohmann::json& a) {
         return proxy::set_tessmar_auth(s, str(a, "accessToken"), str(a, "baseUrl"));
       }},
      {"clear_tessmar_auth", {}, [](StatePtr s, const nlohmann::json&) { return proxy::clear_tessmar_auth(s); }},
      {"get_proxy_status", {}, [](StatePtr s, const nlohmann::json&) { return proxy::get_proxy_status(s); }},
      {"set_openai_api_key", {{"apiKey"}},
       [](StatePtr s, const nlohmann::json& a) { return proxy::set_openai_api_key(s, str(a, "apiKey")); }},
      {"get_openai_api_key_status", {},
       [](StatePtr s, const nlohmann::json&) { return proxy::get_openai_api_key_status(s); }},
      {"clear_openai_api_key", {}, [](StatePtr s, const nlohmann::json&) { return proxy::clear_openai_api_key(s); }},
      {"download_file", {{"url"}, {"token"}},
       [](StatePtr, const nlohmann::json& a) { return proxy::download_file(str(a, "url"), str(a, "token")); }},
      {"reveal_file", {{"path"}}, [](StatePtr, const nlohmann::json& a) { return proxy::reveal_file(str(a, "path")); }},
      {"start_oauth_listener", {}, [](StatePtr s, const nlohmann::json&) { return proxy::start_oauth_listener(s); }},
      {"wait_for_oauth_callback", {},
       [](StatePtr s, const nlohmann::json&) { return proxy::wait_for_oauth_callback(s); }},
      {"exchange_oauth_code", {{"req", http::FieldType::Object, &kTokenExchangeRequest}},
       [](StatePtr, const nlohmann::json& a) { return proxy::exchange_oauth_code(token_request(a.at("req"))); }},
  };
  return table;
}

// The state, arguments and reply are taken by value so that they live in the coroutine's frame.
// The body receives `args` by reference, and that reference must stay valid while the command is
// suspended.
runtime::Task<void> run_command(const Command* c, StatePtr state, nlohmann::json args, Reply reply) {
  Outcome out;
  if (auto err = check_args(*c, args)) {
    out = Outcome::failure(*err);
  } else {
    try {
      // Awaited inside the try, so an exception thrown after the command has suspended also
      // becomes a failure answer with its text.
      out = co_await c->body(state, args);
    } catch (const std::exception& e) {
      out = Outcome::failure(e.what());
    }
  }
  // Failed checks, caught exceptions and normal results all meet here, so the page is answered
  // from a single place.
  reply(out.ok, std::move(out.value));
}

}  // namespace

const std::vector<std::string>& command_names() {
  // Derived from the table once, on first use, so the names cannot drift from the commands or
  // their order.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& c : commands()) n.push_back(c.name);
    return n;
  }();
  return names;
}

bool invoke_handler(StatePtr state, const std::string& name, nlohmann::json args, Reply reply) {
  for (const auto& c : commands()) {
    if (c.name == name) {
      // The moves are fine inside the loop because the function returns right after the first
      // match. `&c` points into the static table, not at a copy, so it outlives the task.
      runtime::spawn(runtime::global().executor(), run_command(&c, std::move(state), std::move(args), std::move(reply)),
                     "velk_app::shell::dispatcher");
      return true;
    }
  }
  // No task was started and the reply was not called, so answering the page is left to the caller.
  return false;
}

}  // namespace velk::shell
