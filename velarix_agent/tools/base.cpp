/*
 * Turns a tool's declaration into its JSON definition, builds the error answers that tools share
 * and reads request parameters with type checks. The parameter readers all go through find_param,
 * which rejects parameters that are not an object and reports an absent member as a null pointer;
 * each reader then applies its own rules for fallback, null and type. A wrong type is thrown as
 * ParameterError, while the refusals are returned as ordinary JSON.
 */
#include "velarix_agent/tools/base.hpp"

#include "velarix_agent/json_read.hpp"
#include "velarix_agent/platform/host.hpp"

namespace velarix::tools {

unsigned NO_WINDOW(const Host& host) {
  return host.os() == Os::windows ? NO_WINDOW_WINDOWS : 0;
}

json tool_definition(const ToolDeclaration& declaration) {
  json def = json::object();
  def["name"] = std::string(declaration.name);
  def["description"] = std::string(declaration.description);
  def["input_schema"] = json::parse(declaration.schema_json);
  return def;
}

json unsupported_os_result(const std::string& os_name) {
  return json{{"error", "This tool does not support " + os_name}};
}

bool contains_nul(std::string_view value) { return value.find('\0') != std::string_view::npos; }

json nul_refused(const std::string& what) {
  return json{{"error", what + " contains a NUL character"}};
}

std::string json_type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "number";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    // Binary and discarded values end here; neither is one of the JSON types named above.
    default: return "value";
  }
}

// The pointer refers into `params`, so it is valid only while that object lives unchanged; param
// hands out a copy instead.
const json* find_param(const json& params, const std::string& key) {
  if (!params.is_object())
    throw ParameterError("parameters must be an object, not " + json_type_name(params));
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

std::optional<json> param(const json& params, const std::string& key) {
  const json* v = find_param(params, key);
  if (!v) return std::nullopt;
  return *v;
}

static ParameterError wrong_type(const std::string& key, const char* wanted, const json& v) {
  return ParameterError("parameter '" + key + "' must be " + wanted + ", not " + json_type_name(v));
}

std::string param_string(const json& params, const std::string& key, const std::string& fallback) {
  const json* v = find_param(params, key);
  if (!v) return fallback;
  if (!v->is_string()) throw wrong_type(key, "a string", *v);
  return v->get<std::string>();
}

bool param_truthy(const json& params, const std::string& key, bool fallback) {
  const json* v = find_param(params, key);
  // A member that is present but null goes through truthy and does not take the fallback.
  return v ? truthy(*v) : fallback;
}

std::optional<std::int64_t> param_int_or_null(const json& params, const std::string& key,
                                              std::optional<std::int64_t> fallback) {
  const json* v = find_param(params, key);
  if (!v) return fallback;
  if (v->is_null()) return std::nullopt;
  // Tested before is_number_integer, which is also true for unsigned values: read there as signed,
  // 9223372036854775808 would wrap to a negative number, while here it becomes INT64_MAX.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  // Beyond 64 bits only the sign matters: a leading '-' gives the lowest value, anything else the
  // highest.
  if (auto digits = big_integer_digits(*v)) return digits->front() == '-' ? INT64_MIN : INT64_MAX;
  throw wrong_type(key, "an integer", *v);
}

json param_number(const json& params, const std::string& key, json fallback) {
  const json* v = find_param(params, key);
  if (!v) return fallback;
  // An integer beyond 64 bits is as far out of every range as the largest one: it clamps.
  if (auto digits = big_integer_digits(*v)) return digits->front() == '-' ? json(INT64_MIN) : json(INT64_MAX);
  if (!v->is_number()) throw wrong_type(key, "a number", *v);
  return *v;
}

}  // namespace velarix::tools
