// The JSON reader's nesting limit: what the library reads whole is refused
// exactly when it nests deeper than the limit, a refusal of that kind says so, and
// whatever is accepted can be written out and read again. Each input is also
// tried wrapped in enough brackets to sit around the limit.

#include "fuzz_support.hpp"

#include "http/extract.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace velk;
using nlohmann::json;

// The deepest nesting as the library's own event reader sees it.
struct DepthSax : json::json_sax_t {
  std::size_t depth = 0, max = 0;
  bool open() {
    max = std::max(max, ++depth);
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  std::size_t error_at = 0;  // bytes read when the library stopped
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    error_at = position;
    return false;
  }
};

void check_text(std::string_view text) {
  using velk::fuzz::check;
  DepthSax sax;
  // The library stops at a NUL byte as if the text ended there (inside a
  // string it refuses one), so a text it reads was read whole only when it
  // holds none; the rest is not JSON.
  const bool library_stops_well = json::sax_parse(text.begin(), text.end(), &sax);
  bool library_reads = library_stops_well && text.find('\0') == std::string_view::npos;
  auto plain = http::parse_json(text);
  auto strict = http::parse_json_strict(text, {"messages"});
  // The first fault is named: a NUL only when the library read up to it
  // without a fault of its own (it stopped there, or at a byte before it
  // that it refused).
  // Ours ends so; the library's own reasons end with what it last read.
  const bool blames_nul = plain.error.ends_with(": NUL byte outside a string");
  if (blames_nul) {
    const bool stopped_at_nul = !library_stops_well && sax.error_at >= 1 && sax.error_at <= text.size() &&
                                text[sax.error_at - 1] == '\0';
    check(library_stops_well || stopped_at_nul, "a NUL is named only when nothing before it is wrong",
          std::string(text.substr(0, 200)));
  }
  if (library_stops_well && !library_reads) {
    check(plain.too_deep || blames_nul, "text cut short at a NUL is refused for it or for its depth");
  }
  check(strict.error == plain.error || strict.duplicate, "both readers name the same fault");
  if (library_reads) {
    bool deep = sax.max > http::kMaxJsonDepth;
    check(plain.value.has_value() == !deep, "text the library reads is refused only past the limit",
          std::to_string(sax.max));
    check(plain.too_deep == deep, "a refusal for depth says so");
  } else {
    check(!plain.value, "text the library refuses or stops short in is refused");
  }
  if (plain.too_deep) {
    check(plain.error.find("nesting deeper than 512 levels") != std::string::npos, "the reason names it");
  }
  if (plain.value) {
    auto again = http::parse_json(plain.value->dump());
    check(again.value && *again.value == *plain.value, "an accepted value reads back the same");
  }
  if (strict.value) check(plain.value && *plain.value == *strict.value, "the strict reader reads the same value");
  if (!strict.value && plain.value) check(strict.duplicate, "the strict reader refuses more only for repeats");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check_text(in);
  if (size > 0) {
    // 500 to 531 levels of arrays or objects around the input.
    std::size_t around = 500 + data[0] % 32;
    bool objects = (data[0] & 0x20) != 0;
    std::string wrapped;
    for (std::size_t i = 0; i < around; ++i) wrapped += objects ? "{\"messages\":" : "[";
    wrapped.append(in.substr(1));
    for (std::size_t i = 0; i < around; ++i) wrapped += objects ? "}" : "]";
    check_text(wrapped);
  }
  return 0;
}
