#pragma once
// Scope values: the data with which permissions, grant scopes and service-wide scopes limit
// what a page service's command may reach (addresses, paths). The permission gate only carries
// them; each page service reads its own.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shell {

struct ScopeValue;
using ScopeList = std::vector<ScopeValue>;
// Keys in byte-wise order, a key that is a prefix of another first.
using ScopeMap = std::map<std::string, ScopeValue, std::less<>>;

struct ScopeValue {
  // The two kinds of number stay distinct: a signed 64-bit integer and a double.
  using Kind = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, ScopeList, ScopeMap>;
  Kind value;

  ScopeValue() : value(nullptr) {}
  ScopeValue(Kind v) : value(std::move(v)) {}

  // A map with the single entry `key` holding the text `text`: the form of every address and
  // path value ({"url": "https://*:*"}, {"path": "$APPDATA/*"}).
  static ScopeValue single_entry(std::string_view key, std::string_view text);

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
  const std::string* text() const { return std::get_if<std::string>(&value); }
  const ScopeList* list() const { return std::get_if<ScopeList>(&value); }
  const ScopeMap* map() const { return std::get_if<ScopeMap>(&value); }
  // The value under `key` when this is a map holding it; null otherwise.
  const ScopeValue* find(std::string_view key) const;
  // The text under `key` when this is a map holding a text there; null otherwise.
  const std::string* text_at(std::string_view key) const;

  friend bool operator==(const ScopeValue&, const ScopeValue&) = default;
};

// A grant scope or a service-wide scope: allow values, then deny values.
struct Scope {
  ScopeList allow = {};
  ScopeList deny = {};

  friend bool operator==(const Scope&, const Scope&) = default;
};

}  // namespace shell
