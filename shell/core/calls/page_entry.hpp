#pragma once
// How the page side offers a command. A row's argument record says what the command reads
// (argument_members); these are the few facts that the page side adds, so that the page's entry
// (shell/js/api.js) is made from the row when the program is built:
//
//   command<&store_get>("get", RunsOn::blocking_pool, Order::as_called, {.answer = "lookup"})
//     -> {command: "get", of: "Store", args: ["key"], answer: "lookup"}
//
// How the entry is made from the record, member by member in reading order:
//   - the first member is the object that a method is called on: a resource whose type names
//     its page classes (`page_classes`), or the member that `of` names the class of (a window by
//     its label); it is not positional;
//   - a member named in `options` goes in the trailing options object, and a record member named
//     "options" holds options itself (the entry's `nest`);
//   - every other member is positional, "?" when it may be left out;
//   - a path that takes a base folder gets the option "baseDir" ("<member>BaseDir" when the
//     command takes several such paths).

#include <nlohmann/json.hpp>

#include <span>
#include <string_view>

namespace shell {

struct CommandRow;

struct PageEntry {
  // The page-side name: empty for the camelCase of the command; "Class.fn" for a static
  // function of the class Class.
  std::string_view name = {};
  // The classes, separated by spaces, of the objects whose method it is: needed when the first
  // member stands for them without being a resource (a window by its label; such classes are
  // declared by the service script), or when the method is that of only some of the resource's
  // page classes (a check item's).
  std::string_view of = {};
  // The members, separated by spaces, that go in the trailing options object.
  std::string_view options = {};
  // The one positional member takes all the arguments as a list.
  bool rest = false;
  // What api.js makes of the answer: a class name, "<service>.<Class>", "<Class>[]", "lookup",
  // "nothing" (undefined).
  std::string_view answer = {};
  // The service script calls it itself (a stream's next piece): the entry makes no function.
  bool internal = false;
  // The service script writes the entry itself (listeners, streams, arguments it shapes): none
  // is made.
  bool by_hand = false;
};

// The page-side entries that the rows make, in their order, as api.js takes them.
nlohmann::json page_entries(std::span<const CommandRow> rows);

}  // namespace shell
