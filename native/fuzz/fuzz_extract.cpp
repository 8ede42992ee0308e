// The JSON and query extractors: strict parsing agrees with the JSON library
// apart from repeated keys, schema checks never fail outright, and query
// fields come back decoded and once each.

#include "fuzz_support.hpp"

#include "http/extract.hpp"
#include "http/message.hpp"
#include "runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace velk;

// Five fields of five different types, so a single input object can put each of these types
// through the schema check.
const http::Schema kSchema{"FuzzRecord",
                           {{"app_name", http::FieldType::String},
                            {"count", http::FieldType::Number, false},
                            {"flag", http::FieldType::Bool, false, true},
                            {"items", http::FieldType::Array, false},
                            {"req", http::FieldType::Object, false}}};

// Made on the first input and never deleted: later inputs reuse the same runtime instead of
// starting a new one each time, and no destructor runs at exit.
runtime::Runtime& rt() {
  static runtime::Runtime* r = new runtime::Runtime(1);
  return *r;
}

// Both pointers must stay valid until the task ends; the caller keeps the objects on its stack and
// waits in block_on.
runtime::Task<void> read_json(http::Request* req, http::Extracted* out) {
  *out = co_await http::json_body(*req, kSchema, 1024 * 1024);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velk::fuzz::check;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto strict = http::parse_json_strict(in);
  // The library takes a NUL byte for the end of the text: with one, it has
  // not read the whole text.
  bool library_accepts = nlohmann::json::accept(in) && in.find('\0') == std::string_view::npos;
  if (strict.value) {
    check(library_accepts, "strict parse accepts only JSON");
    // Round trip: the parsed value is written out and parsed again, so the strict parser must also
    // accept its own values as the library prints them.
    auto again = http::parse_json_strict(strict.value->dump());
    check(again.value && *again.value == *strict.value, "a parsed value reads back the same");
    (void)http::check_schema(*strict.value, kSchema);
    (void)http::describe_json(*strict.value);
  } else {
    check(!strict.error.empty(), "a refusal names its reason");
    // For example {"count":1,"count":2} is fine for the library but repeats a key, so the refusal
    // must have duplicate set. With neither flag set, the library has to refuse the text too.
    check(strict.duplicate || strict.too_deep || !library_accepts,
          "only repeated keys and deep nesting refuse what the library reads",
          std::string(in.substr(0, 200)));
  }

  http::Request req;
  req.method = "POST";
  req.set_target("/pair/init");
  req.headers.add("Content-Type", "application/json");
  req.set_body(std::string(in));
  http::Extracted body;
  runtime::block_on(rt().executor(), read_json(&req, &body));
  if (body) {
    check(!http::check_schema(*body.value, kSchema).has_value(), "an extracted body fits its schema");
  } else {
    int s = body.refusal.status;
    check(s == 400 || s == 413 || s == 415 || s == 422, "refusal status", std::to_string(s));
    check(!body.refusal.body.empty(), "a refusal says why");
  }

  // Query: the same bytes after "?".
  http::Request q;
  q.method = "GET";
  // The bytes go in unescaped. The "?" is always there, which the dereference of q.query below
  // relies on.
  q.set_target("/pair/poll?" + std::string(in));
  auto pairs = http::parse_form(*q.query);
  auto fields = http::query_fields(q, {"instance_id"});
  int seen = 0;
  // Adds 1 per matching key: "instance_id=a&instance_id=b" gives 2, and an empty query gives 0.
  // Both must end in a 400, since only a count of 1 may be read.
  for (auto& [k, v] : pairs) seen += k == "instance_id";
  if (fields) {
    check(seen == 1, "a field is given exactly once");
    for (auto& [k, v] : pairs) {
      if (k == "instance_id") check((*fields.value)["instance_id"] == v, "the field holds the decoded value");
    }
  } else {
    check(seen != 1, "a field given once is read", std::string(in.substr(0, 200)));
    check(fields.refusal.status == 400, "query refusal is 400");
  }
  return 0;
}
