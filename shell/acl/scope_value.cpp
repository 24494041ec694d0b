/*
 * Builds and reads scope values. The lookups return pointers into this value's own map, which stay
 * valid while the value is unchanged. They return null for a value of another kind or for a
 * missing key.
 */
#include "shell/acl/scope_value.hpp"

namespace shell {

ScopeValue ScopeValue::single_entry(std::string_view key, std::string_view text) {
  ScopeValue result;
  ScopeMap& map = result.value.emplace<ScopeMap>();
  map[std::string(key)].value.emplace<std::string>(text);
  return result;
}

const ScopeValue* ScopeValue::find(std::string_view key) const {
  const ScopeMap* m = map();
  if (m == nullptr) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

const std::string* ScopeValue::text_at(std::string_view key) const {
  const ScopeValue* v = find(key);
  return v == nullptr ? nullptr : v->text();
}

}  // namespace shell
