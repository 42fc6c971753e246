// The key ring, bank and user of kestrum.ebics: EbicsKeyRing (made through
// its metaclass KeyRingSingleton, which hands out the live ring of a key
// file or of a caller's dictionary), EbicsBank (whose _next_order_id a
// Python subclass may supply) and EbicsUser with the initialisation letter.
//
// Identity: the core keeps the registry (weak pointers to the live rings);
// pybind11 keeps one Python object per live core object, so a ring found in
// the registry comes back as the very object the caller holds. The crypto
// (derivations, key generation, the letter) runs with the GIL released; a
// caller's dictionary takes the GIL again for each access.
#include <pybind11/pybind11.h>

#include <charconv>
#include <climits>
#include <cstring>

#include "ebics/keyring/letter.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/function.hpp"
#include "modules/common/module.hpp"
#include "modules/common/private_api.hpp"
#include "modules/common/threads.hpp"
#include "modules/ebics/ebics_module.hpp"
#include "modules/ebics/keyring_module.hpp"

namespace kestrum::ebics_module {

namespace api = kestrum::py_api;
using api::CallerObject;
using api::P;
using ebics::Bank;
using ebics::BankPtr;
using ebics::Json;
using ebics::KeyRing;
using ebics::KeyRingPtr;
using ebics::KeySet;
using ebics::User;
using ebics::UserPtr;

namespace {

// The key ring's passphrase: its UTF-8 form inside the str (empty for
// None); an encoding error never shows it.
std::string_view passphrase_view(const CallerObject& text) {
  // Returns a view into the str, so the view is valid only while the argument lives; both uses
  // read it within a single call, while the Call keeps the argument alive.
  return text.is_none() ? std::string_view() : api::utf8_secret(text);
}

// Key material and the passphrases of PEM keys, given as text, are their
// Latin-1 bytes; for secrets an encoding error never shows them.
std::string latin1_or_bytes(const CallerObject& v) { return v.is_str() ? api::latin1(v) : api::raw_bytes(v); }
// Used for passwords and private keys: text goes through the secret Latin-1 conversion and
// anything else is read as raw bytes.
std::string secret_bytes(const CallerObject& v) { return v.is_str() ? api::latin1_secret(v) : api::raw_bytes(v); }

// --- JSON values and Python objects ------------------------------------------------

py::object from_json(const Json& v) {
  // Rebuilds the Python form of a stored value. Objects become dicts with text keys and arrays
  // become lists. Numbers keep their JSON kind, so an unsigned integer above the signed range
  // comes back as the same int.
  switch (v.type()) {
    case Json::value_t::object: {
      py::dict d;
      for (auto it = v.begin(); it != v.end(); ++it) d[api::text(it.key())] = from_json(it.value());
      return d;
    }
    case Json::value_t::array: {
      py::list l;
      for (const Json& item : v) l.append(from_json(item));
      return l;
    }
    case Json::value_t::string: return api::text(v.get_ref<const std::string&>());
    case Json::value_t::boolean: return py::bool_(v.get<bool>());
    case Json::value_t::number_integer: return py::int_(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return py::int_(v.get<std::uint64_t>());
    case Json::value_t::number_float: return py::float_(v.get<double>());
    // Null, and any kind not listed above, comes back as None.
    default: return py::none();
  }
}

// Raises Python's OverflowError from C++: the error is set in the interpreter first and then
// carried out as error_already_set, so the caller sees exactly that exception and message.
[[noreturn]] void overflow(const char* message) {
  PyErr_SetString(PyExc_OverflowError, message);
  api::throw_error_already_set();
}

// An int as JSON keeps it: signed where it fits, else unsigned; beyond
// both, Python's own OverflowError of the unsigned conversion.
Json json_integer(const CallerObject& v) {
  // When the clamped value lands on LLONG_MAX or LLONG_MIN it may stand for a larger int, so the
  // decimal text decides; any other value fits and is kept signed.
  const long long n = api::to_long_clamped(v);
  if (n != LLONG_MAX && n != LLONG_MIN) return n;
  // For example, 2**63 gives "9223372036854775808". That differs from LLONG_MAX's
  // "9223372036854775807", has no sign and parses as unsigned. 2**64 overflows from_chars and gets
  // "int too big to convert". -2**63-1 starts with '-' and is refused as negative.
  const std::string digits = api::integer_text(v);
  // An int equal to the bound itself keeps the signed form.
  if (digits == std::to_string(n)) return n;
  if (digits.front() == '-') overflow("can't convert negative int to unsigned");
  unsigned long long u = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  if (error != std::errc() || end != digits.data() + digits.size()) overflow("int too big to convert");
  return u;
}

// The caller's table and what it holds: a dict or list of the caller's
// class is read through its own methods.
Json to_json(const CallerObject& v) {
  // None is tested first, then bool before int and float; this order keeps True and False as JSON
  // booleans.
  if (v.is_none()) return nullptr;
  if (v.is_bool()) return v.is_true_object();
  if (v.is_str()) return api::utf8(v);
  if (v.is_int()) return json_integer(v);
  if (v.is_float()) return api::to_double(v);
  // Keys are read first through to_list, then each value by item lookup, so a caller's dict
  // subclass answers through its own methods. A single key that is not a str refuses the whole
  // table.
  if (v.is_dict()) {
    Json out = Json::object();
    for (const CallerObject& key : v.to_list()) {
      if (!key.is_str()) throw py::type_error("key ring entry names must be text");
      out[api::utf8(key)] = to_json(v.item(key));
    }
    return out;
  }
  // Tuples become arrays like lists do, so a tuple read back through from_json returns as a list.
  if (v.is_list() || v.is_tuple()) {
    Json out = Json::array();
    for (const CallerObject& item : v.to_list()) out.push_back(to_json(item));
    return out;
  }
  // Any other type, bytes included, is refused here.
  throw py::type_error("Object of type " + v.type_name() + " is not JSON serializable");
}

// --- a caller's dictionary as the ring's table -------------------------------------

// The caller's dictionary may be of a class of its own, whose methods are
// Python code: every access is the caller's object's, which parks.
class DictStore final : public ebics::EntryStore {
 public:
  // Takes over the caller's reference to the dictionary; the store, and so the ring made with it,
  // keeps that dict alive.
  explicit DictStore(CallerObject dict) : dict_(std::move(dict)) {}
  // Dropping a Python reference needs a live interpreter and the GIL. At exit the reference is
  // moved into a heap object that is never freed; otherwise it is released under the GIL.
  ~DictStore() override {
    if (!Py_IsInitialized()) {
      // The interpreter is gone: nothing left to release.
      (void)new CallerObject(std::move(dict_));
      return;
    }
    api::with_gil([&] { dict_ = CallerObject(); });
  }

  // Each method takes the GIL for the whole access, because the store is called from core code
  // that runs without it; values are converted between Json and Python inside that scope.
  std::optional<Json> get(const std::string& name) const override {
    return api::with_gil([&]() -> std::optional<Json> {
      py::str key = api::text(name);
      // A missing name gives nullopt rather than KeyError. A present value is converted afresh on
      // every read, so edits the caller makes to the dict are seen the next time.
      if (!dict_.includes(key)) return std::nullopt;
      return to_json(dict_.item(key));
    });
  }
  void set(const std::string& name, const Json& value) override {
    // The Python value is rebuilt from the Json, so the dict receives new objects, not the ones a
    // reader got earlier.
    api::with_gil([&] { dict_.set_item(api::text(name), from_json(value)); });
  }
  void erase(const std::string& name) override {
    api::with_gil([&] { dict_.del_item(api::text(name)); });
  }
  bool contains(const std::string& name) const override {
    return api::with_gil([&] { return dict_.includes(api::text(name)); });
  }
  // The value is stored under the new name before the old name is deleted, so the entry is never
  // absent in between.
  void move(const std::string& from, const std::string& to) override {
    api::with_gil([&] {
      py::str src = api::text(from);
      CallerObject value = dict_.item(src);  // the very object moves
      dict_.set_item(api::text(to), value);
      dict_.del_item(src);
    });
  }
  // Names that are not text are skipped here, whereas snapshot refuses them through to_json.
  std::vector<std::string> names() const override {
    return api::with_gil([&] {
      std::vector<std::string> out;
      for (const CallerObject& key : dict_.to_list())
        if (key.is_str()) out.push_back(api::utf8(key));
      return out;
    });
  }
  // The whole dict as one Json value, made with the GIL held for the full conversion.
  Json snapshot() const override {
    return api::with_gil([&] { return to_json(dict_); });
  }

 private:
  CallerObject dict_;
};

// --- the bank's hook -----------------------------------------------------------------

// A method of the library's own, as an instance reaches it: the hook is not
// the caller's.
bool own_function(const CallerObject& hook) { return api::is_library_function(hook); }

// Bank with a pybind11 trampoline base, which keeps the Python object tied to the C++ one so that
// next_order_id can find it; EbicsBank's constructor below always makes this class.
class PyBank final : public Bank, public py::trampoline_self_life_support {
 public:
  using Bank::Bank;
  // A Python subclass may supply _next_order_id: looked up on the Python
  // object as pybind11's overrides are, but as the caller's object.
  std::string next_order_id(const std::string& partnerid) override {
    // The GIL is taken here because the core asks for order ids while running without it.
    return api::with_gil([&] {
      const Bank* base = this;
      // Finds the Python object pybind11 keeps for this Bank. A bank with no Python object, or one
      // whose _next_order_id resolves to the library's own method, uses the core counter directly.
      py::handle self = api::private_api::python_object(base, typeid(Bank));
      if (!self) return Bank::next_order_id(partnerid);
      CallerObject hook = api::attr_of(CallerObject(self), "_next_order_id");
      if (own_function(hook)) return Bank::next_order_id(partnerid);
      // The hook is called with the partner id as text, and any exception it raises propagates
      // from here.
      CallerObject id = hook.call(api::text(partnerid));
      // The application's hook is outside code: a result that is no text is
      // named as such, not left to a failed conversion.
      if (!id.is_str()) throw py::type_error("_next_order_id must return text, not '" + id.type_name() + "'");
      return api::utf8(id);
    });
  }
};

// --- texts ---------------------------------------------------------------------------

const char* kKeyRingDoc =
    "EBICS key ring representation\n\n"
    "An ``EbicsKeyRing`` instance can hold sets of private user keys\n"
    "and/or public bank keys. Private user keys are always stored AES\n"
    "encrypted by the specified passphrase (derived by PBKDF2). For each\n"
    "key file on disk or same key dictionary a singleton instance is created.";

const char* kKeyRingInitDoc =
    "Initializes the EBICS key ring instance.\n\n"
    ":param keys: The path to a key file or a dictionary of keys.\n"
    "    If *keys* is a path and the key file does not exist, it\n"
    "    will be created as soon as keys are added. If *keys* is a\n"
    "    dictionary, all changes are applied to this dictionary and\n"
    "    the caller is responsible to store the modifications. Key\n"
    "    files from previous PyKestrum versions are automatically\n"
    "    converted to a new format.\n"
    ":param passphrase: The passphrase by which all private keys are\n"
    "    encrypted/decrypted.";

// Docstring of the pbkdf_iterations property below.
const char* kIterationsDoc =
    "The number of iterations to derive the passphrase by\n"
    "the PBKDF2 algorithm. Initially it is set to a number that\n"
    "requires an approximate run time of 50 ms to perform the\n"
    "derivation function.";

}  // namespace

// --- conversions for the other bindings --------------------------------------------

py::object keyring_to_python(const KeyRingPtr& ring) { return py::cast(ring); }

// Refuses anything not of the EbicsKeyRing type and otherwise hands back the shared core ring, so
// a bank or user shares the live object the caller holds.
KeyRingPtr keyring_from_python(const CallerObject& obj) {
  if (!obj.is_of(py::type::of<KeyRing>()))
    throw py::type_error("an EbicsKeyRing is required, not '" + obj.type_name() + "'");
  return obj.shared<KeyRing>();
}

// Same check as for the ring; the bank and user conversions differ only in their type and message.
BankPtr bank_from_python(const CallerObject& obj) {
  if (!obj.is_of(py::type::of<Bank>())) throw py::type_error("an EbicsBank is required, not '" + obj.type_name() + "'");
  return obj.shared<Bank>();
}

UserPtr user_from_python(const CallerObject& obj) {
  if (!obj.is_of(py::type::of<User>())) throw py::type_error("an EbicsUser is required, not '" + obj.type_name() + "'");
  return obj.shared<User>();
}

// Builds a new dict on every call, mapping letter to key object; changing that dict does not reach
// the key set.
py::dict keyset_to_python(const KeySet& keys) {
  py::dict d;
  for (const auto& [letter, key] : keys) d[api::text(letter)] = key_to_python(key);
  return d;
}

// The caller's dict (or its own dict class, read through its methods).
KeySet keyset_from_python(const CallerObject& dict) {
  // Entries are checked in the dict's own order. A value that is not a key is refused before its
  // name is looked at, so a bad value wins over a bad name. The error texts take the form of a
  // failed .version lookup and a failed startswith call.
  KeySet keys;
  for (const CallerObject& letter : dict.to_list()) {
    CallerObject key = dict.item(letter);
    if (!is_key(key)) throw py::attribute_error("'" + key.type_name() + "' object has no attribute 'version'");
    if (!letter.is_str())
      throw py::type_error("startswith first arg must be str or a tuple of str, not " + letter.type_name());
    keys.put(api::utf8(letter), key_from_python(key));
  }
  return keys;
}

// --- the module's classes ------------------------------------------------------------

void init_keyring(py::module_& m) {
  // Specs reused by the signatures below: text, int, and either bytes or text for key and
  // certificate material.
  auto str = api::cls(api::t_str());
  auto integer = api::cls(api::t_int());
  auto text_or_bytes = api::Spec{api::cls(api::t_bytes()), str};

  // KeyRingSingleton: derived from pybind11's own metaclass, with a call
  // operator that serves the live ring of a path or dictionary.
  py::object base_meta = api::private_api::default_metaclass();
  // Calls type(name, bases, dict) to derive KeyRingSingleton from pybind11's default metaclass, so
  // the class keeps pybind11's instance handling and gains only the __call__ set below.
  py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "KeyRingSingleton", py::make_tuple(base_meta), py::dict());
  // Makes the metaclass report kestrum.ebics as its module.
  meta.attr("__module__") = "kestrum.ebics";

  // Its binding errors name the constructor the caller called, in the form
  // the other classes' take, not the metaclass.
  auto call_sig = api::shared(api::Signature("KeyRingSingleton.__call__", {P("keys"), P("passphrase", py::none())})
                                  .reported_as("EbicsKeyRing.__init__")
                                  .accepts("keys", {str, api::cls(api::t_dict())})
                                  .accepts("passphrase", {str}));
  // The class is called through its metaclass, which Python's introspection
  // does not look into: the class's own text shows the call.
  py::class_<KeyRing, py::smart_holder> ring(m, "EbicsKeyRing", py::metaclass(meta), py::module_local(),
                                             call_sig->class_doc("EbicsKeyRing", kKeyRingDoc).c_str());
  // The ring served depends on the arguments only.
  meta.attr("__call__") = api::method_function(
      meta, call_sig,
      [](const CallerObject&, api::Call& c) -> py::object {
        // The view borrows the passphrase str, which the Call holds until this function returns;
        // that covers the without_gil calls below.
        std::string_view passphrase = passphrase_view(c[1]);
        KeyRingPtr live;
        // A str is a key-file path and a dict is the caller's own table. Each goes to open_keyring
        // with the GIL released, and open_keyring gives the ring for that path or dictionary.
        if (c[0].is_str()) {
          std::string path = api::utf8(c[0]);
          live = api::without_gil([&] { return ebics::open_keyring(path, passphrase); });
        } else if (c[0].is_dict()) {
          // The ring that the registry keeps for this dictionary holds it:
          // its address names no other while the ring lives.
          const std::uintptr_t identity = c[0].identity();
          CallerObject dict = c[0];
          live = api::without_gil([&] {
            return ebics::open_keyring(
                identity, [&] { return std::make_unique<DictStore>(std::move(dict)); }, passphrase);
          });
        } else {
          throw py::type_error("keys must be of type string or dict");
        }
        return py::cast(live);
      },
      call_sig->doc(kKeyRingInitDoc, true));

  api::def_readonly<KeyRing>(
      ring, "keyfile",
      [](const KeyRing& r) -> py::object {
        // The ring's lock may be held by a thread that waits for the GIL
        // (a caller's dictionary): never wait for it with the GIL held.
        return api::text_or_none(api::without_gil([&] { return r.keyfile(); }));
      },
      "The path to the key file (read-only).");

  // Builds the one-argument signature shared by item lookup, deletion and membership; name must be
  // text.
  auto name_sig = [&](const char* qualname) {
    return api::shared(api::Signature(qualname, {P("name")}).accepts("name", {str}));
  };
  api::def_method<KeyRing>(
      ring, name_sig("EbicsKeyRing.__getitem__"),
      [](KeyRing& r, api::Call& c) -> py::object {
        // A missing set gives None rather than KeyError, so ring[name] doubles as a lookup with a
        // default.
        std::string name = api::utf8(c[0]);
        std::optional<KeySet> keys = api::without_gil([&] { return r.get(name); });
        return keys ? py::object(keyset_to_python(*keys)) : py::none();
      },
      "Reads the key set stored under *name* (None when there is none).");
  // Both arguments are type-checked by the signature first; keyset must be a dict.
  api::def_method<KeyRing>(
      ring,
      api::shared(api::Signature("EbicsKeyRing.__setitem__", {P("name"), P("keyset")})
                      .accepts("name", {str})
                      .accepts("keyset", {api::cls(api::t_dict())})),
      [](KeyRing& r, api::Call& c) -> py::object {
        // The name is refused before the key set is looked at.
        std::string name = KeyRing::entry_name(api::utf8(c[0]));
        // Converted with the GIL held because it reads the caller's dict; only the store update
        // and save run without the GIL.
        KeySet keys = keyset_from_python(c[1]);
        api::without_gil([&] { r.set(name, keys); });
        return py::none();
      },
      "Stores a key set under *name* and saves the key file.");
  // As with the other name methods, the name is converted before the GIL is released, and the ring
  // decides what a missing name does.
  api::def_method<KeyRing>(
      ring, name_sig("EbicsKeyRing.__delitem__"),
      [](KeyRing& r, api::Call& c) -> py::object {
        std::string name = api::utf8(c[0]);
        api::without_gil([&] { r.erase(name); });
        return py::none();
      },
      "Removes the key set stored under *name* and saves the key file.");
  api::def_method<KeyRing>(
      ring, name_sig("EbicsKeyRing.__contains__"),
      [](KeyRing& r, api::Call& c) -> py::object {
        std::string name = api::utf8(c[0]);
        bool found = api::without_gil([&] { return r.contains(name); });
        return py::bool_(found);
      },
      "Whether a key set is stored under *name*.");
  // The ring lists no names: without this, iter() would fall back on
  // __getitem__(0) and report the index as a bad name.
  ring.attr("__iter__") = py::none();
  // Writes the ring's current contents with the GIL released.
  api::def_method<KeyRing>(ring, api::Signature("EbicsKeyRing._write", {P("keydict")}),
                           [](KeyRing& r, api::Call&) -> py::object {
                             api::without_gil([&] { r.write(); });
                             return py::none();
                           });

  // Shared by the method and the property setter, so both check the same types and name the same
  // function in their errors.
  auto iter_sig = api::shared(
      api::Signature("EbicsKeyRing.set_pbkdf_iterations", {P("iterations", py::int_(10000)), P("duration", py::none())})
          .accepts("iterations", {integer})
          .accepts("duration", {api::cls(api::t_float())}));
  // iterations is clamped to long long, and duration is read only when given. The core returns the
  // count it set, which can exceed the request when a duration is given.
  auto set_iterations = [](KeyRing& r, const api::Call& c) -> py::object {
    long long iterations = api::to_long_clamped(c[0]);
    std::optional<double> duration;
    if (!c[1].is_none()) duration = api::to_double(c[1]);
    long long result = api::without_gil([&] { return r.set_pbkdf_iterations(iterations, duration); });
    return py::int_(result);
  };
  // The lambda holds a copy of set_iterations, so the method and the setter run the very same
  // conversion.
  api::def_method<KeyRing>(
      ring, iter_sig, [set_iterations](KeyRing& r, api::Call& c) { return set_iterations(r, c); },
      "Sets the number of iterations which is used to derive the\n"
      "passphrase by the PBKDF2 algorithm. The optimal number depends\n"
      "on the performance of the underlying system and the use case.\n\n"
      ":param iterations: The minimum number of iterations to set.\n"
      ":param duration: The target run time in seconds to perform\n"
      "    the derivation function. A higher value results in a\n"
      "    higher number of iterations.\n"
      ":returns: The specified or calculated number of iterations,\n"
      "    whatever is higher.");
  // The setter takes what the method takes, refused alike: the value is
  // bound as its one argument.
  api::def_property<KeyRing>(
      ring, "pbkdf_iterations",
      [](const KeyRing& r) -> py::object {
        // Reading may calibrate the count first: the ring, as Python holds
        // it, is no const object.
        KeyRing& ring = const_cast<KeyRing&>(r);
        // Runs without the GIL, like the keyfile getter, because calibration takes time and the
        // ring's lock may be held.
        long long iterations = api::without_gil([&] { return ring.pbkdf_iterations(); });
        return py::int_(iterations);
      },
      [iter_sig, set_iterations](KeyRing& r, const CallerObject& value) {
        // The bound Call leaves duration at its default None, so an assignment passes no target
        // duration.
        api::Call c = iter_sig->bind({value});
        set_iterations(r, c);
      },
      kIterationsDoc);

  api::def_method<KeyRing>(
      ring, api::shared(api::Signature("EbicsKeyRing.save", {P("path", py::none())}).accepts("path", {str})),
      [](KeyRing& r, api::Call& c) -> py::object {
        // None becomes an empty path, which stands for the current key file; any other value goes
        // through path_text.
        std::string path = c[0].is_none() ? std::string() : api::path_text(c[0]);
        api::without_gil([&] { r.save(path); });
        return py::none();
      },
      "Saves all keys to the file specified by *path*. Usually it is\n"
      "not necessary to call this method, since most modifications\n"
      "are stored automatically.\n\n"
      ":param path: The path of the key file, if *path* is not\n"
      "    specified, the path of the current key file is used.");
  api::def_method<KeyRing>(
      ring,
      api::shared(api::Signature("EbicsKeyRing.change_passphrase", {P("passphrase")}).accepts("passphrase", {str})),
      [](KeyRing& r, api::Call& c) -> py::object {
        // The new passphrase is a view into the caller's str, valid for this call; None gives an
        // empty view.
        std::string_view passphrase = passphrase_view(c[0]);
        api::without_gil([&] { r.change_passphrase(passphrase); });
        return py::none();
      },
      "Changes the passphrase by which all private keys are encrypted.\n"
      "If a passphrase is omitted, it is left unchanged. The key ring is\n"
      "automatically updated and saved.\n\n"
      ":param passphrase: The new passphrase.");
  // Published only after all its members are defined.
  api::publish(m, "EbicsKeyRing", ring);
  // Spec that admits EbicsKeyRing instances; it is used for the keyring parameter of both bank and
  // user.
  auto ring_spec = api::cls(ring);

  // --- EbicsBank ---
  py::class_<Bank, PyBank, py::smart_holder> bank(m, "EbicsBank", py::module_local(), "EBICS bank representation");
  // Each argument is type-checked by the signature before the body runs.
  auto bank_init = api::shared(api::Signature("EbicsBank.__init__", {P("keyring"), P("hostid"), P("url")})
                                   .accepts("keyring", {ring_spec})
                                   .accepts("hostid", {str})
                                   .accepts("url", {str}));
  // The bank is made as a PyBank so that a Python subclass's _next_order_id reaches the core. The
  // keyring and texts are converted with the GIL held, and the object is built without it.
  api::def_init(
      bank, bank_init,
      [](api::Call& c) {
        KeyRingPtr keyring = keyring_from_python(c[0]);
        std::string hostid = api::utf8(c[1]), url = api::utf8(c[2]);
        return api::without_gil(
            [&] { return std::make_unique<PyBank>(std::move(keyring), std::move(hostid), std::move(url)); });
      },
      "Initializes the EBICS bank instance.\n\n"
      ":param keyring: An :class:`EbicsKeyRing` instance.\n"
      ":param hostid: The HostID of the bank.\n"
      ":param url: The URL of the EBICS server.");
  api::def_readonly<Bank>(
      bank, "keyring", [](const Bank& b) { return keyring_to_python(b.keyring()); },
      "The :class:`EbicsKeyRing` instance (read-only).");
  api::def_readonly<Bank>(
      bank, "hostid", [](const Bank& b) { return api::text(b.hostid()); }, "The HostID of the bank (read-only).");
  api::def_readonly<Bank>(
      bank, "url", [](const Bank& b) { return api::text(b.url()); }, "The URL of the EBICS server (read-only).");
  // A fresh dict of the bank's key set on each read; editing it changes nothing in the bank.
  api::def_readonly<Bank>(bank, "_keys", [](const Bank& b) { return keyset_to_python(b.keys()); });
  api::def_special<Bank>(bank, "__str__", [](const Bank& b) { return api::text(b.str()); });
  // The library's own _next_order_id, the one that own_function recognises; its argument, of any
  // type, is turned into text with str().
  api::def_method<Bank>(bank, api::Signature("EbicsBank._next_order_id", {P("partnerid")}),
                        [](Bank& b, api::Call& c) -> py::object {
                          std::string partnerid = c[0].str_utf8();
                          // The qualified call skips the virtual override. A subclass calling
                          // super()._next_order_id therefore gets the core counter instead of
                          // re-entering PyBank::next_order_id and its own hook.
                          return api::text(b.Bank::next_order_id(partnerid));
                        });
  // Runs with the GIL held; each key version maps to its PEM text.
  api::def_method<Bank>(
      bank, api::Signature("EbicsBank.export_keys", {}),
      [](const Bank& b, api::Call&) {
        py::dict out;
        for (const auto& [version, pem] : b.export_keys()) out[api::text(version)] = api::text(pem);
        return out;
      },
      "Exports the bank keys in PEM format.\n\n:returns: A dictionary with pairs of key version and PEM encoded public "
      "key.");
  // Any value of fail_silently is taken by its truth.
  api::def_method<Bank>(
      bank, api::Signature("EbicsBank.activate_keys", {P("fail_silently", py::bool_(false))}),
      [](Bank& b, api::Call& c) {
        // Read before the GIL is released, because truth may run Python code.
        bool silent = c[0].truth();
        api::without_gil([&] { b.activate_keys(silent); });
        return py::none();
      },
      "Activates the bank keys downloaded via :func:`EbicsClient.HPB`.\n\n"
      ":param fail_silently: Flag whether to throw a RuntimeError\n"
      "    if there exists no key to activate.");
  api::publish(m, "EbicsBank", bank);

  // --- EbicsUser ---
  py::class_<User, py::smart_holder> user(m, "EbicsUser", py::module_local(), "EBICS user representation");
  auto user_init = api::shared(
      api::Signature("EbicsUser.__init__", {P("keyring"), P("partnerid"), P("userid"), P("systemid", py::none())})
          .accepts("keyring", {ring_spec})
          .accepts("partnerid", {str})
          .accepts("userid", {str})
          .accepts("systemid", {str}));
  api::def_init(
      user, user_init,
      [](api::Call& c) {
        // Same pattern as the bank: conversions happen with the GIL, construction without it, and
        // a systemid of None becomes an empty optional.
        KeyRingPtr keyring = keyring_from_python(c[0]);
        std::string partnerid = api::utf8(c[1]), userid = api::utf8(c[2]);
        std::optional<std::string> systemid = api::utf8_or_none(c[3]);
        return api::without_gil([&] {
          return std::make_shared<User>(std::move(keyring), std::move(partnerid), std::move(userid),
                                        std::move(systemid));
        });
      },
      "Initializes the EBICS user instance.\n\n"
      ":param keyring: An :class:`EbicsKeyRing` instance.\n"
      ":param partnerid: The assigned PartnerID (Kunden-ID).\n"
      ":param userid: The assigned UserID (Teilnehmer-ID).\n"
      ":param systemid: The assigned SystemID (usually unused).");
  api::def_readonly<User>(
      user, "keyring", [](const User& u) { return keyring_to_python(u.keyring()); },
      "The :class:`EbicsKeyRing` instance (read-only).");
  api::def_readonly<User>(
      user, "partnerid", [](const User& u) { return api::text(u.partnerid()); },
      "The PartnerID of the EBICS account (read-only).");
  api::def_readonly<User>(
      user, "userid", [](const User& u) { return api::text(u.userid()); },
      "The UserID of the EBICS account (read-only).");
  api::def_readonly<User>(
      user, "systemid", [](const User& u) { return api::text_or_none(u.systemid()); },
      "The SystemID of the EBICS account (read-only).");
  // Any value is taken by its truth.
  api::def_property<User>(
      user, "manual_approval", [](const User& u) -> py::object { return py::bool_(u.manual_approval()); },
      [](User& u, const CallerObject& value) { u.set_manual_approval(value.truth()); },
      "If uploaded orders are approved manually via accompanying\n"
      "document, this property must be set to ``True``.");
  // A fresh dict of the user's key set on each read, detached from the user.
  api::def_readonly<User>(user, "_keys", [](const User& u) { return keyset_to_python(u.keys()); });
  api::def_special<User>(user, "__str__", [](const User& u) { return api::text(u.str()); });

  // keyversion defaults to A006 and must be one of the two literals; bitlength is only checked as
  // an int here.
  api::def_method<User>(
      user,
      api::shared(
          api::Signature("EbicsUser.create_keys", {P("keyversion", py::str("A006")), P("bitlength", py::int_(2048))})
              .accepts("keyversion", {api::lit(py::str("A005")), api::lit(py::str("A006"))})
              .accepts("bitlength", {integer})),
      [](User& u, api::Call& c) -> py::object {
        std::string version = api::utf8(c[0]);
        // Clamped like the key-management orders' bit lengths, leaving the range check to
        // create_keys.
        long long bits = api::to_long_clamped(c[1]);
        api::without_gil([&] { u.create_keys(version, bits); });
        return py::none();
      },
      "Generates all missing keys that are required for a new EBICS\n"
      "user. The key ring will be automatically updated and saved.\n\n"
      ":param keyversion: The key version of the electronic signature.\n"
      "    Supported versions are *A005* (based on RSASSA-PKCS1-v1_5)\n"
      "    and *A006* (based on RSASSA-PSS).\n"
      ":param bitlength: The bit length of the generated keys. The\n"
      "    value must be between 1536 and 4096 (default is 2048).");
  // Keys arrive as keyword arguments named by key version, each one text or bytes.
  api::def_method<User>(
      user,
      api::shared(api::Signature("EbicsUser.import_keys", {P("passphrase", py::none())}, "", "keys")
                      .accepts("passphrase", {str})
                      .accepts("keys", text_or_bytes)),
      [](User& u, api::Call& c) -> py::object {
        // Private key material and the passphrase are wiped once imported.
        struct Wiped : std::vector<std::pair<std::string, std::string>> {
          // The destructor wipes every key's material however the method ends, including when
          // import_keys throws; the version names are not wiped.
          ~Wiped() {
            for (auto& [name, material] : *this) OPENSSL_cleanse(material.data(), material.size());
          }
        } keys;
        // The passphrase first, in the signature's order.
        ebics::Passphrase passphrase;
        // A given passphrase becomes a Secret, and the intermediate string is wiped right after;
        // without one, passphrase stays default-constructed.
        if (!c[0].is_none()) {
          std::string given = secret_bytes(c[0]);
          passphrase = ebics::Secret(given);
          OPENSSL_cleanse(given.data(), given.size());
        }
        // Keys keep the keyword order, and each material goes through secret_bytes, so text is
        // read as Latin-1.
        for (const auto& [version, material] : c.kwargs) keys.emplace_back(api::utf8(version), secret_bytes(material));
        api::without_gil([&] { u.import_keys(keys, passphrase); });
        return py::none();
      },
      "Imports private user keys from a set of keyword arguments.\n"
      "The key ring is automatically updated and saved.\n\n"
      ":param passphrase: The passphrase if the keys are encrypted.\n"
      "    At time only DES or 3TDES encrypted keys are supported.\n"
      ":param \\*\\*keys: Keyword arguments of private keys in PEM\n"
      "    format (PKCS#1 or PKCS#8), where the key name must be\n"
      "    the key version, e.g. ``A006``.");
  api::def_method<User>(
      user,
      api::shared(api::Signature("EbicsUser.export_keys", {P("passphrase"), P("pkcs", py::int_(8))})
                      .accepts("passphrase", {str})
                      .accepts("pkcs", {api::lit(py::int_(1)), api::lit(py::int_(8))})),
      [](User& u, api::Call& c) -> py::object {
        // The passphrase is read as Latin-1 bytes and wiped after the export; the signature limits
        // pkcs to 1 or 8.
        std::string passphrase = secret_bytes(c[0]);
        long long pkcs = api::to_long(c[1]);
        std::vector<std::pair<std::string, ebics::Secret>> pems =
            api::without_gil([&] { return u.export_keys(passphrase, pkcs); });
        OPENSSL_cleanse(passphrase.data(), passphrase.size());
        py::dict out;
        // Each PEM becomes a str through its view, so the dict holds Python text of the encrypted
        // keys.
        for (const auto& [version, pem] : pems) out[api::text(version)] = api::text(pem.view());
        return out;
      },
      "Exports the user keys in encrypted PEM format.\n\n"
      ":param passphrase: The passphrase by which all keys are\n"
      "    encrypted. The encryption algorithm depends on the used\n"
      "    cryptography library.\n"
      ":param pkcs: The PKCS version. An integer of either 1 or 8.\n"
      ":returns: A dictionary with pairs of key version and PEM\n"
      "    encoded private key.");
  // The signature requires validity_period to be an int, yet its float value is what reaches
  // create_certificates, as years.
  api::def_method<User>(
      user,
      api::shared(api::Signature("EbicsUser.create_certificates", {P("validity_period", py::int_(5))}, "", "x509_dn")
                      .accepts("validity_period", {integer})
                      .accepts("x509_dn", {str})),
      [](User& u, api::Call& c) -> py::object {
        // float(), as the caller's int class answers it.
        double years = api::to_double(c[0].number(api::UnaryOp::kFloat));
        // Each keyword becomes one DN entry of text kind, in the order given, with its name passed
        // on as written.
        ebics::DnEntries dn;
        for (const auto& [name, value] : c.kwargs)
          dn.emplace_back(api::utf8(name), ebics::DnValue{ebics::DnValue::kText, api::utf8(value)});
        api::without_gil([&] { u.create_certificates(dn, years); });
        return py::none();
      },
      "Generates new certificates for all keys and adds them to\n"
      "the key ring. Only for EBICS accounts whose key management\n"
      "is based on certificates (eg. French banks).\n\n"
      ":param validity_period: The validity period in years.\n"
      ":param \\*\\*x509_dn: Keyword arguments, used as distinguished\n"
      "    names to create the certificates. Possible keywords:\n\n"
      "    * commonName [CN]\n"
      "    * organizationName [O]\n"
      "    * organizationalUnitName [OU]\n"
      "    * countryName [C]\n"
      "    * stateOrProvinceName [ST]\n"
      "    * localityName [L]\n"
      "    * emailAddress");
  // A certificate value is either one text or bytes certificate, or a tuple or list of them
  // forming a chain.
  auto chain_spec = text_or_bytes;
  chain_spec.push_back(api::containers({{py::reinterpret_borrow<py::object>(api::t_tuple()), text_or_bytes},
                                        {py::reinterpret_borrow<py::object>(api::t_list()), text_or_bytes}}));
  api::def_method<User>(
      user, api::shared(api::Signature("EbicsUser.import_certificates", {}, "", "certs").accepts("certs", chain_spec)),
      [](User& u, api::Call& c) -> py::object {
        // A single certificate becomes a chain of one, and a list or tuple keeps its order. Text
        // is read as Latin-1, so PEM text and DER bytes both arrive as byte strings.
        std::vector<std::pair<std::string, std::vector<ebics::CertSource>>> certs;
        for (const auto& [version, given] : c.kwargs) {
          std::vector<ebics::CertSource> chain;
          if (given.is_list() || given.is_tuple()) {
            for (const CallerObject& cert : given.to_list()) chain.emplace_back(latin1_or_bytes(cert));
          } else {
            chain.emplace_back(latin1_or_bytes(given));
          }
          certs.emplace_back(api::utf8(version), std::move(chain));
        }
        // All chains go to import_certificates in one call, with the GIL released.
        api::without_gil([&] { u.import_certificates(certs); });
        return py::none();
      },
      "Imports certificates from a set of keyword arguments. It is\n"
      "important that the order of the certificates in the chain is\n"
      "correct (own certificate first). Only for EBICS accounts whose\n"
      "key management is based on certificates (eg. French banks).\n"
      "The key ring is automatically updated and saved.\n\n"
      ":param \\*\\*certs: Keyword arguments of certificates in PEM or\n"
      "    DER format, where the key name must be the key version,\n"
      "    e.g. ``A006``. A value may also be a list of certificates\n"
      "    (the certificate chain).");
  api::def_method<User>(
      user, api::Signature("EbicsUser.export_certificates", {}),
      [](const User& u, api::Call&) {
        py::dict out;
        // Each version maps to a list of PEM texts in chain order.
        for (const auto& [version, pems] : u.export_certificates()) {
          py::list l;
          for (const auto& pem : pems) l.append(api::text(pem));
          out[api::text(version)] = l;
        }
        return out;
      },
      "Exports the user certificates in PEM format.\n\n"
      ":returns: A dictionary with pairs of key version and a list\n"
      "    of PEM encoded certificates (the certificate chain).");
  api::def_method<User>(
      user,
      api::shared(
          api::Signature("EbicsUser.create_ini_letter", {P("bankname"), P("path", py::none()), P("lang", py::none())})
              .accepts("bankname", {str})
              .accepts("path", {str})
              .accepts("lang", {str})),
      [](User& u, api::Call& c) -> py::object {
        std::string bankname = api::utf8(c[0]);
        // Empty path and lang mean none was given; path goes through path_text as in save.
        std::string path = c[1].is_none() ? std::string() : api::path_text(c[1]);
        std::string lang = c[2].is_none() ? std::string() : api::utf8(c[2]);
        // Read with the GIL held: Python code changes the environment under it.
        const std::optional<std::string> locale_name = ebics::default_locale_name();
        std::string pdf =
            api::without_gil([&] { return ebics::create_ini_letter(u, bankname, path, lang, locale_name); });
        // With a path, None is returned after the letter is made; without one, the PDF comes back
        // as bytes.
        if (!path.empty()) return py::none();
        return api::to_bytes(pdf);
      },
      "Creates the initialization letter.\n\n"
      ":param bankname: The name of the bank which is printed\n"
      "    on the initialization letter.\n"
      ":param path: The destination path of the created PDF file.\n"
      "    If *path* is not specified, the PDF will not be saved.\n"
      ":param lang: ISO 639-1 language code of the INI letter\n"
      "    to create. Defaults to the system locale language\n"
      "    (German: 'de', English: 'en', French: 'fr').\n"
      ":returns: If *path* is not specified, the PDF file is returned.");
  // Published last, once every member is in place.
  api::publish(m, "EbicsUser", user);
}

}  // namespace kestrum::ebics_module
