// Test-only module: functions declared with Signature that return what they
// received, so the tests see the argument checks exactly as callers do.
#include <pybind11/pybind11.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/codecs.hpp"
#include "core/log.hpp"
#include "core/pytext.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/errors.hpp"
#include "modules/common/threads.hpp"

namespace py = pybind11;
using namespace kestrum::py_api;

namespace {

// Registered as Amount at module start, so amount() can accept an instance of a class defined in
// this module beside float.
struct Amount {};
// Exists only to host the bound method at the end of the module.
struct Probe {};

// Returns the named parameters as received, then the extra positional
// arguments as a tuple and the extra keywords as a dict when present.
py::object received(const Call& c, bool varargs = false, bool varkw = false) {
  // Collects into a list because the count depends on the flags, then converts it to a tuple. For
  // example, with both flags and two entries in c.args, the result is a 4-tuple: the two values, a
  // tuple of extras and a dict of keywords.
  py::list out;
  for (auto& a : c.args) out.append(a.pass_on());
  if (varargs) {
    // The tuple is sized up front and filled by index.
    py::tuple extra(c.extra.size());
    for (size_t i = 0; i < c.extra.size(); ++i) extra[i] = c.extra[i].pass_on();
    out.append(extra);
  }
  if (varkw) {
    py::dict kwargs;
    for (const auto& [name, value] : c.kwargs) kwargs[name] = value.pass_on();
    out.append(kwargs);
  }
  return py::tuple(out);
}

// Text or bytes arguments as the core takes them.
std::string arg_text(const CallerObject& v) { return v.is_bytes() ? raw_bytes(v) : utf8(v); }

}  // namespace

PYBIND11_MODULE(_kestrum_testing, m) {
  // py::options is scoped: it lasts until the end of this body, so it covers every definition
  // below.
  py::options options;
  options.disable_function_signatures();
  // The throw_cpp function below shows what callers see through this translation.
  register_error_translation();
  auto amount_cls = py::class_<Amount>(m, "Amount").def(py::init<>());
  // Held as py::object so it can go to cls() like the built-in type objects.
  py::object amount = amount_cls;

  def(
      m, Signature("sepa", {P("sepa", py::bool_(false))}).accepts("sepa", {cls(t_bool())}),
      [](Call& c) { return received(c); }, "Declared bool, default False.");
  def(m, Signature("cutoff", {P("cutoff", py::int_(14))}).accepts("cutoff", {cls(t_int())}),
      [](Call& c) { return received(c); });
  // Accepts either a float or an Amount instance.
  def(m, Signature("amount", {P("amount")}).accepts("amount", {cls(t_float()), cls(amount)}),
      [](Call& c) { return received(c); });
  def(m, Signature("data", {P("data")}).accepts("data", {cls(t_bytes())}), [](Call& c) { return received(c); });
  def(m, Signature("text", {P("text")}).accepts("text", {cls(t_str())}), [](Call& c) { return received(c); });
  // Accepts a str, or a tuple or list whose items are str.
  def(m,
      Signature("purpose", {P("purpose")})
          .accepts("purpose",
                   {cls(t_str()), containers({{py::reinterpret_borrow<py::object>(t_tuple()), {cls(t_str())}},
                                              {py::reinterpret_borrow<py::object>(t_list()), {cls(t_str())}}})}),
      [](Call& c) { return received(c); });
  // Containers nest: a list of lists of str.
  def(m,
      Signature("nested", {P("rows")})
          .accepts("rows",
                   {containers({{py::reinterpret_borrow<py::object>(t_list()),
                                 {containers({{py::reinterpret_borrow<py::object>(t_list()), {cls(t_str())}}})}}})}),
      [](Call& c) { return received(c); });
  // The default is None, which the spec does not list.
  def(m,
      Signature("params", {P("params", py::none())})
          .accepts("params", {containers({{py::reinterpret_borrow<py::object>(t_dict()), {cls(t_str())}}})}),
      [](Call& c) { return received(c); });
  // The parameter is named type, not order_type, and only the two string literals pass.
  def(m,
      Signature("order_type", {P("type", py::str("NORM"))})
          .accepts("type", {lit(py::str("NORM")), lit(py::str("HIGH"))}),
      [](Call& c) { return received(c); });
  // Mixes a class with literals: a bool, or one of four exact strings.
  def(m,
      Signature("scl", {P("scl", py::bool_(false))})
          .accepts("scl", {cls(t_bool()), lit(py::str("SCT")), lit(py::str("SDD")), lit(py::str("COR1")),
                           lit(py::str("B2B"))}),
      [](Call& c) { return received(c); });
  def(m,
      Signature("due_date", {P("due_date", py::none())})
          .accepts("due_date", {cls(t_int()), cls(t_str()), cls(t_date()), cls(t_datetime())}),
      [](Call& c) { return received(c); });
  // In Python 1, True and 1.0 compare equal, so this function shows whether literal matching also
  // looks at the type.
  def(m, Signature("literals", {P("x")}).accepts("x", {lit(py::int_(1)), lit(py::bool_(true)), lit(py::float_(1.0))}),
      [](Call& c) { return received(c); });
  // The spec for b is declared before the spec for a, so a call failing both shows which failure
  // is reported.
  def(m, Signature("first_failure", {P("a"), P("b")}).accepts("b", {cls(t_int())}).accepts("a", {cls(t_str())}),
      [](Call& c) { return received(c); });
  // The third argument names the var-positional parameter, and its extras are each checked as str.
  def(m, Signature("varargs", {P("first")}, "rest").accepts("rest", {cls(t_str())}),
      [](Call& c) { return received(c, true); });
  // With "" in the var-positional place, only the keyword catch-all params is declared; its values
  // are checked as str.
  def(m, Signature("varkw", {P("name")}, "", "params").accepts("params", {cls(t_str())}),
      [](Call& c) { return received(c, false, true); });
  // The spec names flag, which is not a declared parameter, so it can only reach the function
  // through the kw catch-all.
  def(m, Signature("extra_name", {P("name", py::none())}, "", "kw").accepts("flag", {cls(t_bool())}),
      [](Call& c) { return received(c, false, true); });
  // Without accepts(), arguments pass unchecked; the bytes and tuple defaults show how defaults
  // come back.
  def(
      m, Signature("unchecked", {P("a"), P("b", py::bytes("x")), P("c", py::make_tuple(1, "t"))}, "args", "kwargs"),
      [](Call& c) { return received(c, true, true); }, "No specs: calls pass through.");

  // Core codecs, for comparison with Python's own base64 and textwrap.
  def(m, Signature("b64decode", {P("data")}).accepts("data", {cls(t_bytes())}),
      [](Call& c) { return py::bytes(kestrum::b64decode(arg_text(c[0]))); });
  // blocksize and width go through to_long. With the defaults the separator is one space, the
  // width is 0 and the fill is empty.
  def(m,
      Signature("block_format", {P("text"), P("blocksize"), P("separator", py::str(" ")), P("width", py::int_(0)),
                                 P("fill", py::str(""))}),
      [](Call& c) {
        return py::str(kestrum::block_format(arg_text(c[0]), to_long(c[1]), arg_text(c[2]),
                                             to_long(c[3]), arg_text(c[4])));
      });

  // The shared text and number rules, for comparison with Python's own str,
  // int() and float(); "32" takes the code-point form of the text.
  namespace pytext = kestrum::pytext;
  // The loop relies on next_char advancing i past each character it returns.
  auto code_points = [](const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) out += pytext::next_char(s, i);
    return out;
  };
  // "utf8" parses the bytes directly. Any other form goes through code points, where an empty
  // result from int_text raises what invalid_int builds.
  def(m, Signature("pytext_int", {P("text"), P("base", py::int_(10)), P("form", py::str("utf8"))}),
      [code_points](Call& c) {
        std::string text = arg_text(c[0]), form = arg_text(c[2]);
        int base = static_cast<int>(to_long(c[1]));
        if (form == "utf8") return py::str(pytext::parse_int(text, base));
        auto n = pytext::int_text(code_points(text), base);
        if (!n) throw pytext::invalid_int(code_points(text), base);
        return py::str(*n);
      });
  def(m, Signature("pytext_float", {P("text")}),
      [](Call& c) { return py::float_(pytext::parse_float(arg_text(c[0]))); });
  // Goes through a C++ double before float_repr.
  def(m, Signature("pytext_float_repr", {P("value")}),
      [](Call& c) { return py::str(pytext::float_repr(to_double(c[0]))); });
  // Any form other than "utf8" takes the code-point overload.
  def(m, Signature("pytext_repr", {P("text"), P("form", py::str("utf8"))}), [code_points](Call& c) {
    std::string text = arg_text(c[0]);
    return py::str(arg_text(c[1]) == "utf8" ? pytext::repr(text) : pytext::repr(code_points(text)));
  });
  // Returns the strip, lstrip and rstrip results of one text, in that order.
  def(m, Signature("pytext_strip", {P("text")}), [](Call& c) {
    std::string text = arg_text(c[0]);
    return py::make_tuple(py::str(std::string(pytext::strip(text))), py::str(std::string(pytext::lstrip(text))),
                          py::str(std::string(pytext::rstrip(text))));
  });
  // Returns the character count, upper, lower, all-digits, all-alpha and the split lines, in that
  // order.
  def(m, Signature("pytext_text", {P("text")}), [](Call& c) {
    std::string text = arg_text(c[0]);
    py::list lines;
    for (std::string_view line : pytext::splitlines(text)) lines.append(py::str(std::string(line)));
    return py::make_tuple(pytext::char_count(text), py::str(pytext::upper(text)), py::str(pytext::lower(text)),
                          pytext::all_digits(text), pytext::all_alpha(text), lines);
  });
  // begin and count are passed to char_slice in characters, not bytes.
  def(m, Signature("pytext_slice", {P("text"), P("begin"), P("count")}), [](Call& c) {
    return py::str(
        std::string(pytext::char_slice(arg_text(c[0]), to_long(c[1]), to_long(c[2]))));
  });
  // The character classes of every code point from 0 to `end`, as a list of
  // (isspace, number space, line break, decimal value, isdigit, isalpha).
  // Last, whether the core's Unicode data (ICU's) has the code point.
  def(m, Signature("pytext_classes", {P("end")}), [](Call& c) {
    // The bound is read on every pass. An end of 0 gives an empty list.
    py::list out;
    for (char32_t cp = 0; cp < to_long(c[0]); ++cp)
      out.append(py::make_tuple(pytext::is_space(cp), pytext::is_number_space(cp), pytext::is_line_break(cp),
                                pytext::decimal_value(cp), pytext::is_digit(cp), pytext::is_alpha(cp),
                                u_charType(static_cast<UChar32>(cp)) != U_UNASSIGNED));
    return out;
  });

  // Throws the exception named, as a failing core call would: what the
  // caller sees of each is what every module's translation gives.
  def(m, Signature("throw_cpp", {P("kind")}).accepts("kind", {cls(t_str())}), [](Call& c) -> py::object {
    // The return type is declared because branches either throw or return different py types.
    const std::string kind = arg_text(c[0]);
    // Built with an explicit length so that the NUL stays inside the string.
    const std::string nul("E\0R", 3);
    if (kind == "filesystem")
      throw std::filesystem::filesystem_error("status", std::filesystem::path("/x/long"),
                                              std::error_code(ENAMETOOLONG, std::generic_category()));
    if (kind == "system") throw std::system_error(EACCES, std::generic_category(), "open");
    if (kind == "bad_alloc") throw std::bad_alloc();
    // substr with a position past the size throws std::out_of_range.
    if (kind == "substr") return py::int_(std::string("ab").substr(5).size());
    // stoi throws std::invalid_argument when no number can be read.
    if (kind == "stoi") return py::int_(std::stoi("x"));
    if (kind == "logic") throw std::logic_error("not a pybind11 method: x");
    if (kind == "value_nul") throw kestrum::ValueError("invalid currency '" + nul + "'");
    if (kind == "key_nul") throw kestrum::KeyError("'" + nul + "'");
    // The message carries bytes that are not valid UTF-8, as does the path in the next case.
    if (kind == "syntax_bytes") throw kestrum::XMLSyntaxError("tag mismatch: a and b\xff\xfe, line 1");
    if (kind == "os_bytes") throw kestrum::OSError(ENOENT, "No such file or directory", "/tmp/\xff");
    // Any kind not listed above.
    throw std::runtime_error("unknown kind");
  });

  // Under the lock of shared objects, changing or reading: writes the
  // WARNING records `texts` in order, then fails with ValueError `failure`
  // unless that is None.
  def(m, Signature("log_under_lock", {P("changing"), P("texts"), P("failure", py::none())}), [](Call& c) {
    // The texts are converted before the lock is taken, so the work under the lock touches only
    // C++ strings.
    std::vector<std::string> texts;
    for (const CallerObject& text : c[1].to_list()) texts.push_back(utf8(text));
    std::optional<std::string> failure = utf8_or_none(c[2]);
    auto work = [&] {
      for (const std::string& text : texts) kestrum::log::warning("kestrum", "%s", {text});
      if (failure) throw kestrum::ValueError(*failure);
    };
    // A true changing selects the changing lock; anything else selects the reading lock.
    if (c[0].truth())
      changing_shared_objects(work);
    else
      reading_shared_objects(work);
    return py::none();
  });
  // A callback into Python code under the lock of shared objects, as a core
  // callback would make it: refused before `callable` runs.
  def(m, Signature("call_under_lock", {P("callable")}), [](Call& c) {
    const CallerObject& callable = c[0];
    // The GIL is retaken inside the lock, the order a core callback would use.
    changing_shared_objects([&] { with_gil([&] { callable.call(); }); });
    return py::none();
  });

  auto probe = py::class_<Probe>(m, "Probe").def(py::init<>());
  // Bound as a method of Probe with the same argument checks as a free function; the Probe
  // instance itself is ignored.
  def_method<Probe>(probe, Signature("Probe.method", {P("value", py::none())}).accepts("value", {cls(t_str())}),
                    [](Probe&, Call& c) { return received(c); });
}
