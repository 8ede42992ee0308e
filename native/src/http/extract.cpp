#include "http/extract.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace velk::http {

using nlohmann::json;

std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {

const char* expected_text(FieldType t) {
  switch (t) {
    case FieldType::String: return "a string";
    case FieldType::Number: return "a number";
    case FieldType::Bool: return "a boolean";
    case FieldType::Array: return "a sequence";
    case FieldType::Object: return "a map";
    case FieldType::Any: return "any value";
  }
  return "a value";
}

bool has_type(const json& v, FieldType t) {
  switch (t) {
    case FieldType::String: return v.is_string();
    case FieldType::Number: return v.is_number();
    case FieldType::Bool: return v.is_boolean();
    case FieldType::Array: return v.is_array();
    case FieldType::Object: return v.is_object();
    case FieldType::Any: return true;
  }
  return false;
}


}  // namespace

std::optional<std::string> check_schema(const json& value, const Schema& schema) {
  if (!value.is_object()) {
    return fmt::format("invalid type: {}, expected struct {}", describe_json(value), schema.type_name);
  }
  for (const auto& f : schema.fields) {
    auto it = value.find(f.name);
    if (it == value.end() || (it->is_null() && !f.required)) {
      if (f.required) return fmt::format("missing field `{}`", f.name);
      continue;
    }
    if (it->is_null() && f.nullable) continue;
    if (!has_type(*it, f.type)) {
      return fmt::format("invalid type: {}, expected {}", describe_json(*it), expected_text(f.type));
    }
  }
  return std::nullopt;
}

namespace {

// What the library's reader lets through: nesting past `max` levels (deeper
// values would exhaust the stack later), and a NUL byte outside a string,
// where the library stops as if the text ended there, so that
// `{"a":1}\0{...` would read as `{"a":1}`. The first of them in the text,
// named by position as the library names its own errors. Inside a string a
// NUL is a control character, which the library refuses itself.
struct TextFault {
  std::string error;
  bool too_deep = false;
  std::size_t at = 0;  // offset of the offending byte
};

std::optional<TextFault> outside_strings_fault(std::string_view text, std::size_t max) {
  std::size_t depth = 0, line = 1, column = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max) {
          auto why = fmt::format("parse error at line {}, column {}: nesting deeper than {} levels", line, column, max);
          return TextFault{std::move(why), true, i};
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case '\0':
        return TextFault{fmt::format("parse error at line {}, column {}: NUL byte outside a string", line, column),
                         false, i};
      default: break;
    }
  }
  return std::nullopt;
}

// Where the library's reading of a text stopped short: its reason, and the
// count of bytes it had read (one past the end when it ran out of text).
struct LibraryError {
  std::string error;
  std::size_t read = 0;
};

// The first fault in the text is the one named. The library reads only up to
// the fault found outside strings; one of its own errors there comes first
// unless the library merely ran out of text at the fault.
void refuse(JsonParse& out, const std::optional<TextFault>& fault, std::optional<LibraryError> library) {
  if (library && (!fault || library->read <= fault->at)) {
    out.error = std::move(library->error);
    return;
  }
  out.error = fault->error;
  out.too_deep = fault->too_deep;
}

}  // namespace

JsonParse parse_json(std::string_view text) {
  JsonParse out;
  const auto fault = outside_strings_fault(text, kMaxJsonDepth);
  const auto readable = fault ? text.substr(0, fault->at) : text;
  std::optional<LibraryError> library;
  try {
    auto value = json::parse(readable.begin(), readable.end());
    if (!fault) out.value = std::move(value);
  } catch (const json::parse_error& e) {
    library = LibraryError{json_error_reason(e), e.byte};
  } catch (const json::exception& e) {
    // A value the library cannot hold (a number out of range): it ends
    // before the text does.
    library = LibraryError{json_error_reason(e), 0};
  }
  if (!out.value) refuse(out, fault, std::move(library));
  return out;
}

namespace {

// Builds the value as the library's own reader does (a repeated key keeps its
// last value) and notes the first key that a record names twice. Each key is
// looked up in the object built so far, so the check costs one pass.
class StrictReader final : public json::json_sax_t {
 public:
  explicit StrictReader(const std::vector<std::string>& record_lists) : record_lists_(record_lists) {}

  json root;
  bool repeated = false;  // a record named a key twice: `duplicate`
  std::string duplicate;
  std::string error;
  std::size_t error_at = 0;  // bytes read when the error was found

  bool null() override { return put(nullptr) != nullptr; }
  bool boolean(bool v) override { return put(v) != nullptr; }
  bool number_integer(number_integer_t v) override { return put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return put(v) != nullptr; }
  bool string(string_t& v) override { return put(std::move(v)) != nullptr; }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) override {
    const bool record = frames_.empty() || (!frames_.back().value->is_object() && frames_.back().record_list);
    frames_.push_back(Frame{put(json::object()), record, false, {}});
    return true;
  }
  bool key(string_t& k) override {
    auto& top = frames_.back();
    if (top.record && !repeated && top.value->contains(k)) {
      repeated = true;
      duplicate = k;
    }
    top.key = std::move(k);
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    const bool list = frames_.size() == 1 && frames_.back().record &&
                      std::find(record_lists_.begin(), record_lists_.end(), frames_.back().key) != record_lists_.end();
    frames_.push_back(Frame{put(json::array()), false, list, {}});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    error = json_error_reason(e);
    error_at = position;
    return false;
  }

 private:
  struct Frame {
    json* value;               // stays put: its parent is not changed while it is open
    bool record = false;       // an object whose own keys must be unique
    bool record_list = false;  // an array whose items are records
    std::string key;           // an object's latest key
  };

  // Places a value where the reader stands and gives its address.
  json* put(json v) {
    if (frames_.empty()) {
      root = std::move(v);
      return &root;
    }
    auto& top = frames_.back();
    if (top.value->is_array()) {
      auto& items = top.value->get_ref<json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    auto& slot = (*top.value)[top.key];
    slot = std::move(v);
    return &slot;
  }

  const std::vector<std::string>& record_lists_;
  std::vector<Frame> frames_;
};

}  // namespace

JsonParse parse_json_strict(std::string_view text, const std::vector<std::string>& record_lists) {
  JsonParse out;
  const auto fault = outside_strings_fault(text, kMaxJsonDepth);
  const auto readable = fault ? text.substr(0, fault->at) : text;
  StrictReader reader(record_lists);
  bool read = false;
  try {
    read = json::sax_parse(readable.begin(), readable.end(), &reader);
  } catch (const json::exception& e) {
    reader.error = json_error_reason(e);
  }
  // A text that does not parse is refused as such, repeats or not.
  if (!read || fault) {
    std::optional<LibraryError> library;
    if (!read) library = LibraryError{reader.error.empty() ? "parse error" : std::move(reader.error), reader.error_at};
    refuse(out, fault, std::move(library));
    return out;
  }
  if (reader.repeated) {
    out.error = fmt::format("duplicate field `{}`", reader.duplicate);
    out.duplicate = true;
    return out;
  }
  out.value = std::move(reader.root);
  return out;
}

std::string json_error_reason(const std::exception& e) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  std::string what = e.what();
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

bool is_json_content_type(std::string_view value) {
  auto semi = value.find(';');
  auto mime = value.substr(0, semi);
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = mime.substr(0, slash);
  auto sub = mime.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(sub, "json")) return true;
  return sub.size() > 5 && iequals(sub.substr(sub.size() - 5), "+json");
}

boost::asio::awaitable<Extracted> json_body(Request& req, const Schema& schema, std::size_t limit) {
  Extracted out;
  auto ct = req.headers.get("content-type");
  if (!ct || !is_json_content_type(*ct)) {
    out.refusal = Response::text(415, "Expected request with `Content-Type: application/json`");
    co_return out;
  }
  // A declared length past the limit is refused without reading a byte.
  BodyRead read{BodyRead::TooLarge, {}};
  if (!req.content_length || *req.content_length <= limit) read = co_await req.read_body(limit);
  if (read.status == BodyRead::TooLarge) {
    out.refusal = Response::text(413, "Failed to buffer the request body: length limit exceeded");
    co_return out;
  }
  if (read.status == BodyRead::Failed) {
    out.refusal = Response::text(400, "Failed to buffer the request body: " + read.error);
    co_return out;
  }
  auto parsed = parse_json_strict(req.body(), schema.record_lists);
  if (!parsed.value) {
    if (parsed.duplicate) {
      out.refusal = Response::text(422, "Failed to deserialize the JSON body into the target type: " + parsed.error);
    } else {
      out.refusal = Response::text(400, "Failed to parse the request body as JSON: " + parsed.error);
    }
    co_return out;
  }
  if (auto reason = check_schema(*parsed.value, schema)) {
    out.refusal = Response::text(422, "Failed to deserialize the JSON body into the target type: " + *reason);
    co_return out;
  }
  out.value = std::move(parsed.value);
  co_return out;
}


std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    auto part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(percent_decode(part, true), "");
    } else {
      out.emplace_back(percent_decode(part.substr(0, eq), true), percent_decode(part.substr(eq + 1), true));
    }
  }
  return out;
}

Extracted query_fields(const Request& req, const std::vector<std::string>& required) {
  Extracted out;
  json obj = json::object();
  for (auto& [k, v] : parse_form(req.query.value_or(""))) {
    bool wanted = std::find(required.begin(), required.end(), k) != required.end();
    if (!wanted) continue;
    if (obj.contains(k)) {
      out.refusal = Response::text(400, fmt::format("Failed to deserialize query string: duplicate field `{}`", k));
      return out;
    }
    obj[k] = v;
  }
  for (const auto& k : required) {
    if (!obj.contains(k)) {
      out.refusal = Response::text(400, fmt::format("Failed to deserialize query string: missing field `{}`", k));
      return out;
    }
  }
  out.value = std::move(obj);
  return out;
}

}  // namespace velk::http
