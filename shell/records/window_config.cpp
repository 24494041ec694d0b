// Reads a window configuration document straight into the record. The document is one flat JSON
// object (a colour may be an array), so a SAX handler over the standard JSON lexer is enough: no
// JSON value is built, and every key lands in its field as it is read.

#include "shell/records/window_config.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <bitset>
#include <cctype>
#include <variant>
#include <vector>

namespace shell {
namespace {

using json = nlohmann::json;

// Fields that need more than a plain assignment.
enum class Special { Theme, TitleBarStyle, BackgroundColor, BackgroundThrottling };

using Target = std::variant<std::string WindowConfig::*, std::optional<std::string> WindowConfig::*,
                            double WindowConfig::*, std::optional<double> WindowConfig::*,
                            bool WindowConfig::*, std::optional<bool> WindowConfig::*, Special>;

// Pairs a document key with where its value goes: a pointer to a WindowConfig member of one of the
// six member types, or a Special tag for the keys that are read by hand.
struct Field {
  std::string_view key;
  Target target;
};

using C = WindowConfig;
// Reader::key scans this table in order, and each row's index is also its bit in Reader::seen_,
// whose size follows the size of this array. A key whose member has one of the Target member types
// needs only a row here; any other kind of key also needs a Special tag and its own cases in the
// Reader callbacks.
const std::array fields{
    Field{"label", &C::label},
    Field{"title", &C::title},
    Field{"url", &C::url},
    Field{"userAgent", &C::userAgent},
    Field{"width", &C::width},
    Field{"height", &C::height},
    Field{"x", &C::x},
    Field{"y", &C::y},
    Field{"theme", Special::Theme},
    Field{"resizable", &C::resizable},
    Field{"fullscreen", &C::fullscreen},
    Field{"maximized", &C::maximized},
    Field{"minWidth", &C::minWidth},
    Field{"minHeight", &C::minHeight},
    Field{"maxWidth", &C::maxWidth},
    Field{"maxHeight", &C::maxHeight},
    Field{"decorations", &C::decorations},
    Field{"transparent", &C::transparent},
    Field{"titleBarStyle", Special::TitleBarStyle},
    Field{"visible", &C::visible},
    Field{"focus", &C::focus},
    Field{"closable", &C::closable},
    Field{"minimizable", &C::minimizable},
    Field{"maximizable", &C::maximizable},
    Field{"alwaysOnTop", &C::alwaysOnTop},
    Field{"alwaysOnBottom", &C::alwaysOnBottom},
    Field{"center", &C::center},
    Field{"shadow", &C::shadow},
    Field{"skipTaskbar", &C::skipTaskbar},
    Field{"tabbingIdentifier", &C::tabbingIdentifier},
    Field{"parent", &C::parent},
    Field{"dragDropEnabled", &C::dragDropEnabled},
    Field{"browserExtensionsEnabled", &C::browserExtensionsEnabled},
    Field{"devtools", &C::devtools},
    Field{"contentProtected", &C::contentProtected},
    Field{"hiddenTitle", &C::hiddenTitle},
    Field{"incognito", &C::incognito},
    Field{"proxyUrl", &C::proxyUrl},
    Field{"useHttpsScheme", &C::useHttpsScheme},
    Field{"zoomHotkeysEnabled", &C::zoomHotkeysEnabled},
    Field{"acceptFirstMouse", &C::acceptFirstMouse},
    Field{"create", &C::create},
    Field{"backgroundColor", Special::BackgroundColor},
    Field{"backgroundThrottling", Special::BackgroundThrottling},
    Field{"javascriptDisabled", &C::javascriptDisabled},
};

// Each byte goes through unsigned char before std::tolower, which accepts only values
// representable as unsigned char or EOF; a plain char may be negative.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Gives 0 to 15 for a hex digit of either case, and -1 for any other character, which
// parse_hex_color takes as a refusal.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "#rgb", "#rrggbb" or "#rrggbbaa".
std::optional<Color> parse_hex_color(std::string_view s) {
  // The empty text is refused here as well as any text without the leading '#'.
  if (s.empty() || s[0] != '#') return std::nullopt;
  s.remove_prefix(1);
  // Slots that are not filled stay 0. Only the first eight characters are converted and checked; a
  // longer text is refused by the length switch below.
  std::array<int, 8> d{};
  for (std::size_t i = 0; i < s.size() && i < d.size(); ++i)
    if ((d[i] = hex_digit(s[i])) < 0) return std::nullopt;
  // Two digits make one byte: the digits 1 and a give 1*16+10 = 26.
  auto pair = [&](std::size_t i) { return static_cast<std::uint8_t>(d[i] * 16 + d[i + 1]); };
  switch (s.size()) {
    case 3:
      // A single digit d stands for the byte dd, and d*17 equals d*16+d: "#f80" gives 255, 136 and
      // 0, with an alpha of 255.
      return Color{static_cast<std::uint8_t>(d[0] * 17), static_cast<std::uint8_t>(d[1] * 17),
                   static_cast<std::uint8_t>(d[2] * 17), 255};
    case 6: return Color{pair(0), pair(2), pair(4), 255};
    case 8: return Color{pair(0), pair(2), pair(4), pair(6)};
    // Any other length is refused, including 4, so "#rgba" is not read.
    default: return std::nullopt;
  }
}

// Tells at compile time whether a member is a std::optional, so that null() resets those members
// and refuses plain ones.
template <class T>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;

// The SAX callbacks of one parse. The parser calls key() before each member value and then one
// value callback; key() sets field_, and the value callback writes straight into config. Any
// callback that returns false stops the parse, and only the first message recorded in error is
// reported.
class Reader : public nlohmann::json_sax<json> {
 public:
  // Starts with WindowConfig's defaults, so a key that is absent keeps its default.
  WindowConfig config;
  std::string error;

  // A null empties an optional member. Plain members and titleBarStyle refuse it through
  // wrong_type.
  bool null() override {
    if (!begin_value()) return false;
    return std::visit(
        [&](auto target) {
          using T = decltype(target);
          if constexpr (std::is_same_v<T, Special>) {
            switch (target) {
              case Special::Theme: config.theme.reset(); return true;
              case Special::BackgroundColor: config.backgroundColor.reset(); return true;
              case Special::BackgroundThrottling: config.backgroundThrottling.reset(); return true;
              default: return wrong_type();
            }
          } else if constexpr (is_optional<std::remove_reference_t<decltype(config.*target)>>) {
            (config.*target).reset();
            return true;
          } else {
            return wrong_type();
          }
        },
        field_->target);
  }

  // Only bool and std::optional<bool> members take a boolean. The comma expression assigns and
  // returns true in one statement.
  bool boolean(bool value) override {
    if (!begin_value()) return false;
    if (auto p = std::get_if<bool C::*>(&field_->target)) return (config.**p = value, true);
    if (auto p = std::get_if<std::optional<bool> C::*>(&field_->target)) return (config.**p = value, true);
    return wrong_type();
  }

  // Whole numbers of both kinds become doubles with whole set. A colour part accepts only whole
  // numbers, so [255.0, 0, 0] is refused while [255, 0, 0] is read.
  bool number_integer(number_integer_t value) override { return number(static_cast<double>(value), true); }
  bool number_unsigned(number_unsigned_t value) override { return number(static_cast<double>(value), true); }
  bool number_float(number_float_t value, const string_t&) override { return number(value, false); }

  bool string(string_t& value) override {
    if (!begin_value()) return false;
    // The parser's text is moved into the member instead of copied.
    if (auto p = std::get_if<std::string C::*>(&field_->target)) return (config.**p = std::move(value), true);
    if (auto p = std::get_if<std::optional<std::string> C::*>(&field_->target))
      return (config.**p = std::move(value), true);
    if (auto p = std::get_if<Special>(&field_->target)) {
      switch (*p) {
        case Special::TitleBarStyle: {
          // titleBarStyle is matched without regard to case, and an unknown text falls back to
          // Visible instead of failing: "Overlay" gives Overlay, while "bogus" gives Visible.
          const std::string style = lower_ascii(value);
          config.titleBarStyle = style == "transparent" ? TitleBarStyle::Transparent
                                 : style == "overlay"   ? TitleBarStyle::Overlay
                                                        : TitleBarStyle::Visible;
          return true;
        }
        // theme and backgroundThrottling are matched case by case exactly, so "Dark" fails.
        case Special::Theme:
          if (value == "light") return (config.theme = Theme::Light, true);
          if (value == "dark") return (config.theme = Theme::Dark, true);
          return fail("\"theme\" must be \"light\", \"dark\" or null");
        case Special::BackgroundThrottling:
          if (value == "disabled") return (config.backgroundThrottling = BackgroundThrottling::Disabled, true);
          if (value == "suspend") return (config.backgroundThrottling = BackgroundThrottling::Suspend, true);
          if (value == "throttle") return (config.backgroundThrottling = BackgroundThrottling::Throttle, true);
          return fail("\"backgroundThrottling\" must be \"disabled\", \"suspend\", \"throttle\" or null");
        case Special::BackgroundColor:
          if (auto color = parse_hex_color(value)) return (config.backgroundColor = *color, true);
          return fail("\"backgroundColor\" must be \"#rgb\", \"#rrggbb\", \"#rrggbbaa\" or an array of 3 or 4 bytes");
      }
    }
    return wrong_type();
  }

  bool binary(binary_t&) override { return fail("binary values are not JSON text"); }

  // The first object opened is the document itself and only sets depth_. Any later object is a
  // member value, which no field takes: begin_value checks that it follows a key, and wrong_type
  // then refuses it.
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (!begin_value()) return false;
    return wrong_type();
  }

  // Each key may appear once, tracked by seen_ at the row's index: {"width":1,"width":2} fails
  // with "key \"width\" given twice". An unknown key fails instead of being skipped.
  bool key(string_t& key) override {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (seen_[i]) return fail("key \"" + key + "\" given twice");
      seen_[i] = true;
      field_ = &fields[i];
      return true;
    }
    return fail("unknown key \"" + key + "\"");
  }

  // Only the top-level object can end here, because nested objects are refused as they start.
  bool end_object() override {
    depth_ = 0;
    return true;
  }

  // Only backgroundColor takes an array. in_color_ sends the numbers that follow to color_parts_,
  // and through begin_value it turns any other value inside the array, a nested array included,
  // into a colour error.
  bool start_array(std::size_t) override {
    if (!begin_value()) return false;
    if (std::holds_alternative<Special>(field_->target) && std::get<Special>(field_->target) == Special::BackgroundColor) {
      in_color_ = true;
      color_parts_.clear();
      return true;
    }
    return wrong_type();
  }

  // Only a colour array reaches here, since start_array refuses every other array. [10, 20, 30]
  // gets an alpha of 255, [10, 20, 30, 40] keeps 40, and fewer than three parts fail.
  bool end_array() override {
    in_color_ = false;
    if (color_parts_.size() != 3 && color_parts_.size() != 4) return bad_color();
    config.backgroundColor = Color{color_parts_[0], color_parts_[1], color_parts_[2],
                                   color_parts_.size() == 4 ? color_parts_[3] : std::uint8_t{255}};
    return true;
  }

  // Lexer and syntax errors come through here. A reason that a callback already recorded is what
  // stopped the parse, so it is kept. The library's "[json.exception...] " prefix is cut so that
  // the message reads like the others.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) {
      std::string_view what = ex.what();
      if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != what.npos)
        what.remove_prefix(pos + 2);
      error = std::string(what);
    }
    return false;
  }

 private:
  // The row of the last key read. It is null until the first key, and begin_value uses that to
  // refuse values that stand outside an object member.
  const Field* field_ = nullptr;
  std::bitset<fields.size()> seen_;
  // 1 inside the top-level object, and 0 before and after it.
  int depth_ = 0;
  bool in_color_ = false;
  // The bytes of the colour array being read, at most four of them.
  std::vector<std::uint8_t> color_parts_;

  // Returns false so that a callback can stop the parse with return fail(...).
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  // A scalar or container value is about to be read: it must be a member of the top-level object
  // (or a part of a colour array, which only numbers are).
  bool begin_value() {
    // number() takes colour parts before it calls this, so any value that reaches here inside a
    // colour array is a colour error.
    if (in_color_) return bad_color();
    if (depth_ == 0 || !field_) return fail("the document must be a JSON object");
    return true;
  }

  // Names the type the current field expects: text given for "width" gives "\"width\" must be a
  // number".
  bool wrong_type() {
    std::string_view expected = std::visit(
        [](auto target) -> std::string_view {
          using T = decltype(target);
          if constexpr (std::is_same_v<T, std::string C::*>) return "a text";
          else if constexpr (std::is_same_v<T, std::optional<std::string> C::*>) return "a text or null";
          else if constexpr (std::is_same_v<T, double C::*>) return "a number";
          else if constexpr (std::is_same_v<T, std::optional<double> C::*>) return "a number or null";
          else if constexpr (std::is_same_v<T, bool C::*>) return "a boolean";
          else if constexpr (std::is_same_v<T, std::optional<bool> C::*>) return "a boolean or null";
          else {
            switch (target) {
              case Special::TitleBarStyle: return "a text";
              case Special::Theme: return "a text or null";
              case Special::BackgroundThrottling: return "a text or null";
              case Special::BackgroundColor: return "a colour or null";
            }
            // Reached only by a Special value that is none of the listed enumerators.
            return "another type";
          }
        },
        field_->target);
    return fail("\"" + std::string(field_->key) + "\" must be " + std::string(expected));
  }

  bool bad_color() {
    return fail("\"backgroundColor\" must be \"#rgb\", \"#rrggbb\", \"#rrggbbaa\" or an array of 3 or 4 bytes");
  }

  // A colour part must be a whole number from 0 to 255, and at most four are taken, so [0, 300, 0]
  // and [1, 2, 3, 4, 5] both fail. Outside a colour, a number goes to a double or optional double
  // member; for any other member it is a type error.
  bool number(double value, bool whole) {
    if (in_color_) {
      if (!whole || value < 0 || value > 255 || color_parts_.size() == 4) return bad_color();
      // The range check above makes this cast exact.
      color_parts_.push_back(static_cast<std::uint8_t>(value));
      return true;
    }
    if (!begin_value()) return false;
    if (auto p = std::get_if<double C::*>(&field_->target)) return (config.**p = value, true);
    if (auto p = std::get_if<std::optional<double> C::*>(&field_->target)) return (config.**p = value, true);
    return wrong_type();
  }
};

}  // namespace

// strict makes the parser refuse any text after the object, and comments are not accepted. A
// failed parse that recorded no message falls back to "not a window configuration", and every
// error is prefixed with "window configuration: ".
std::expected<WindowConfig, std::string> parse_window_configuration(std::string_view text) {
  Reader reader;
  const bool ok = json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    if (reader.error.empty()) reader.error = "not a window configuration";
    return std::unexpected("window configuration: " + reader.error);
  }
  return std::move(reader.config);
}

}  // namespace shell
