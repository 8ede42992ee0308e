#pragma once
// Body and query readers that answer the framework's own refusals.

#include "http/message.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::http {

enum class FieldType { String, Number, Bool, Array, Object, Any };

struct FieldSpec {
  std::string name;
  FieldType type;
  bool required = true;
  bool nullable = false;  // an optional field may also be null
};

// A typed record: the named fields; other keys are ignored. A missing or
// mistyped field gives the reader's reason, such as "missing field `app_name`".
// `record_lists` names the fields whose arrays hold records of their own
// (their keys are checked for repeats too).
struct Schema {
  std::string type_name;
  std::vector<FieldSpec> fields;
  std::vector<std::string> record_lists = {};
};

std::optional<std::string> check_schema(const nlohmann::json& value, const Schema& schema);

// Describes a JSON value the way type errors name it: integer `5`, string "x".
std::string describe_json(const nlohmann::json& value);

// Arrays and objects nest at most this deep in any JSON read from outside:
// deeper values would exhaust the stack when copied or written out again.
inline constexpr std::size_t kMaxJsonDepth = 512;

// On failure `error` holds the reason and `duplicate` tells which kind.
struct JsonParse {
  std::optional<nlohmann::json> value;
  std::string error;
  bool duplicate = false;
  bool too_deep = false;
};
// Parses JSON text from outside, refusing nesting past kMaxJsonDepth and any
// NUL byte: the library would take one outside a string for the text's end.
JsonParse parse_json(std::string_view text);
// The same, and refuses a key named twice among a record's own fields: the
// top-level object's and those of the records in `record_lists` arrays.
// Values inside other fields are taken as they are.
JsonParse parse_json_strict(std::string_view text, const std::vector<std::string>& record_lists = {});

struct Extracted {
  std::optional<nlohmann::json> value;
  Response refusal;
  explicit operator bool() const { return value.has_value(); }
};

// Reads the body (up to `limit`) as JSON of the given schema:
// 415 without a JSON content type, 413/400 when the body cannot be buffered
// (413 before reading when the declared length is past `limit`),
// 400 for text that is not JSON, 422 for JSON of the wrong shape.
boost::asio::awaitable<Extracted> json_body(Request& req, const Schema& schema, std::size_t limit);

bool is_json_content_type(std::string_view value);

// The JSON reader's reason without its exception tag.
std::string json_error_reason(const std::exception& e);

// Decodes an application/x-www-form-urlencoded text into pairs.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);

// Reads the query into an object of string fields: 400 "Failed to deserialize
// query string: …" for a missing or repeated field.
Extracted query_fields(const Request& req, const std::vector<std::string>& required);

}  // namespace velk::http
