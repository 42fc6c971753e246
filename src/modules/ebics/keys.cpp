// The internal key types of kestrum.ebics: PKey (the crypto backend's key
// object), X509 and EbicsKey. Callers meet them through public objects (the
// key ring's key sets); they are no attributes of the module.
#include <pybind11/pybind11.h>

#include <cstring>
#include <unordered_map>

#include "ebics/keys/errors.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/errors.hpp"
#include "modules/common/slots.hpp"
#include "modules/common/threads.hpp"
#include "modules/ebics/ebics_module.hpp"

namespace kestrum::ebics_module {

namespace api = kestrum::py_api;
using api::P;
using ebics::EbicsKey;
using ebics::EbicsKeyPtr;
using ebics::PKey;
using ebics::PKeyPtr;
using ebics::Secret;
using ebics::X509Cert;
using ebics::X509Ptr;

namespace {

// The Python objects behind the types. Values that a property hands out are
// made once and kept, so that a property returns the same object each time.
struct PyPKey {
  PKeyPtr key;
};

struct PyX509 {
  X509Ptr cert;
  py::object public_key;
};

struct PyKey {
  explicit PyKey(EbicsKeyPtr k) : key(std::move(k)) {}
  PyKey(PyKey&&) = default;
  PyKey& operator=(PyKey&&) = delete;
  ~PyKey();  // leaves the table of live key objects

  EbicsKeyPtr key;
  py::object exp, mod, hash, chain;
  // The core chain that `chain` stands for: the core key may get another one
  // through a user's certificate operations or another wrapper of it.
  std::vector<X509Ptr> chain_of;
};

// One Python object per core key while Python holds it: a key that stays in
// a user's key set (the members a replacement keeps) reads back as the same
// object. Keyed by the core key's address, which cannot be reused while the
// Python object (and so the core key) lives; the GIL guards the table. An
// entry goes as its wrapper does, in C++: a weak reference's callback would
// run Python code wherever a key object is released.
struct LiveKey {
  const PyKey* wrapper;
  PyObject* object;
};

std::unordered_map<const EbicsKey*, LiveKey>& live_keys() {
  static auto* table = new std::unordered_map<const EbicsKey*, LiveKey>();  // lives as long as the process
  return *table;
}

PyKey::~PyKey() {
  auto& live = live_keys();
  auto found = live.find(key.get());
  if (found != live.end() && found->second.wrapper == this) live.erase(found);
}

// The caller's values answer these in Python when their classes say so.
bool equal(py::handle a, long long b) { return api::compare_of(a, py::int_(b)); }

bool in_range(py::handle v, long long low, long long high) {
  return api::compare_of(v, py::int_(low), Py_GE) && api::compare_of(v, py::int_(high), Py_LE);
}

// format.upper(), as the caller's text class answers it.
std::string upper(py::handle format) {
  return api::str_of(api::call_or_park(attr_of(format, "upper"), py::tuple()));
}

bool is_bytes(py::handle v) { return PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()); }

// data arguments of the key operations: bytes-like only.
std::string data_bytes(py::handle v) {
  if (is_bytes(v)) return api::raw_bytes(v);
  Py_buffer view;
  if (PyObject_GetBuffer(v.ptr(), &view, PyBUF_SIMPLE) == 0) {
    std::string out(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return out;
  }
  PyErr_Clear();
  throw py::type_error("a bytes-like object is required, not '" + api::type_name_of(v) + "'");
}

// Base64 input given as text or bytes; text must be ASCII, as the standard
// decoder requires.
std::string base64_input(py::handle v) {
  if (PyUnicode_Check(v.ptr())) {
    std::string s = api::utf8(v);
    for (unsigned char c : s)
      if (c > 0x7f) throw py::value_error("string argument should contain only ASCII characters");
    return s;
  }
  return data_bytes(v);
}

// A passphrase as the loaders take it: None, text (Latin-1) or bytes.
ebics::Passphrase passphrase(py::handle v) {
  if (v.is_none()) return std::nullopt;
  if (PyUnicode_Check(v.ptr())) {
    std::string s = api::latin1_secret(v);
    Secret out(s);
    std::fill(s.begin(), s.end(), '\0');
    return out;
  }
  if (is_bytes(v)) return Secret(api::raw_bytes(v));
  throw py::type_error("Password must be bytes-like");
}

BigNum integer(py::handle v) {
  if (is_bytes(v)) return bytes_to_long(api::raw_bytes(v));
  if (!PyLong_Check(v.ptr())) throw py::type_error("'" + api::type_name_of(v) + "' object is not an instance of 'int'");
  // The caller's int class may compare and take its absolute value in Python.
  py::int_ zero(0);
  bool negative = api::parked(PyObject_RichCompareBool, v.ptr(), zero.ptr(), Py_LT) == 1;
  auto absolute = py::reinterpret_steal<py::object>(api::parked(PyNumber_Absolute, v.ptr()));
  if (!absolute) throw py::error_already_set();
  auto digits = py::reinterpret_steal<py::object>(api::parked(PyNumber_ToBase, absolute.ptr(), 16));
  if (!digits) throw py::error_already_set();
  std::string hex = py::str(digits);
  BIGNUM* out = nullptr;
  if (BN_hex2bn(&out, hex.c_str() + 2) == 0) throw std::bad_alloc();
  BN_set_negative(out, negative ? 1 : 0);
  return BigNum(out);
}

py::object from_bignum(const BIGNUM* n) {
  OpenSSLMemory<> hex(BN_bn2hex(n));
  if (!hex) throw std::bad_alloc();
  return py::reinterpret_steal<py::object>(PyLong_FromString(hex.get(), nullptr, 16));
}

py::dict hex_b64(const ebics::HexB64& v) {
  py::dict d;
  d["hex"] = py::str(v.hex);
  d["base64"] = py::str(v.base64);
  return d;
}

py::object ascii_text(std::string_view s) { return py::str(s.data(), s.size()); }

// Keys of the usual Python crypto package, when a caller hands one in: read
// through their DER serialisation. The package is only looked at when it is
// already imported. Its classes are abstract ones and its constants enums,
// which answer in Python.
PKeyPtr foreign_key(py::handle key) {
  py::dict modules = api::import_or_park("sys").attr("modules");
  if (!modules.contains("cryptography.hazmat.primitives.asymmetric.rsa")) return nullptr;
  py::object rsa = modules["cryptography.hazmat.primitives.asymmetric.rsa"];
  py::object ser = api::import_or_park("cryptography.hazmat.primitives.serialization");
  auto member = [&](const char* cls, const char* name) { return attr_of(attr_of(ser, cls), name); };
  if (api::is_instance_of(key, attr_of(rsa, "RSAPrivateKey"))) {
    py::object der = api::call_or_park(
        attr_of(key, "private_bytes"),
        py::make_tuple(member("Encoding", "DER"), member("PrivateFormat", "PKCS8"),
                       api::call_or_park(attr_of(ser, "NoEncryption"), py::tuple())));
    Secret bytes(api::raw_bytes(der));
    return PKey::load_der_private(bytes.view(), std::nullopt);
  }
  if (api::is_instance_of(key, attr_of(rsa, "RSAPublicKey"))) {
    py::object der =
        api::call_or_park(attr_of(key, "public_bytes"),
                          py::make_tuple(member("Encoding", "DER"), member("PublicFormat", "SubjectPublicKeyInfo")));
    return PKey::load_der_public(api::raw_bytes(der));
  }
  return nullptr;
}

EbicsKeyPtr construct(py::handle version_obj, py::handle key, py::handle pass) {
  std::string version = api::str_of(version_obj);
  if (!PyUnicode_Check(version_obj.ptr()) || !EbicsKey::is_version(version)) EbicsKey::unknown_version(version);
  if (py::isinstance<PyPKey>(key)) return EbicsKey::from_pkey(version, key.cast<PyPKey&>().key);
  if (PyUnicode_Check(key.ptr()) || is_bytes(key)) {
    std::string material = PyUnicode_Check(key.ptr()) ? api::latin1_secret(key) : api::raw_bytes(key);
    ebics::Passphrase p = passphrase(pass);
    EbicsKeyPtr out = api::without_gil([&] { return EbicsKey::from_bytes(version, material, p); });
    OPENSSL_cleanse(material.data(), material.size());
    return out;
  }
  if (PyTuple_Check(key.ptr()) || PyList_Check(key.ptr())) {
    py::sequence items = py::reinterpret_borrow<py::sequence>(key);
    EbicsKey::check_number_count(items.size());
    std::vector<BigNum> numbers;
    for (py::handle item : items) numbers.push_back(integer(item));
    return api::without_gil([&] { return EbicsKey::from_numbers(version, numbers); });
  }
  if (PKeyPtr foreign = foreign_key(key)) return EbicsKey::from_pkey(version, foreign);
  throw py::type_error("invalid type '" + std::string(api::str_of(py::type::handle_of(key))) + "' for key");
}

// set_certificate's certificates: X509 objects, or bytes of PEM or DER.
std::vector<ebics::CertSource> cert_sources(const std::vector<py::object>& items) {
  std::vector<ebics::CertSource> out;
  for (const auto& item : items) {
    if (py::isinstance<PyX509>(item)) {
      out.emplace_back(item.cast<PyX509&>().cert);
    } else if (is_bytes(item)) {
      out.emplace_back(api::raw_bytes(item));
    } else if (PyUnicode_Check(item.ptr())) {
      std::string utf8 = api::utf8(item);
      // PEM blocks are ASCII; the text around them is ignored.
      out.emplace_back(utf8.find("-----BEGIN ") != std::string::npos ? utf8 : api::latin1(item));
    } else {
      throw py::type_error("argument of type '" + api::type_name_of(item) + "' is not iterable");
    }
  }
  return out;
}

ebics::DnEntries dn_entries(const py::dict& kwargs) {
  ebics::DnEntries dn;
  for (auto [k, v] : kwargs) {
    ebics::DnValue value;
    if (PyUnicode_Check(v.ptr())) {
      value = {ebics::DnValue::kText, api::utf8(v)};
    } else if (is_bytes(v)) {
      value = {ebics::DnValue::kBytes, api::raw_bytes(v)};
    } else {
      value = {ebics::DnValue::kOther, api::type_name_of(v)};
    }
    dn.emplace_back(py::str(k), std::move(value));
  }
  return dn;
}

double years(py::handle v) {
  if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()))
    return api::call_or_park(reinterpret_cast<PyObject*>(&PyFloat_Type), py::make_tuple(v)).cast<double>();
  throw py::type_error("unsupported type for timedelta days component: " + api::type_name_of(v));
}

X509Ptr parse_cert(py::handle cert) {
  std::string data;
  if (PyUnicode_Check(cert.ptr())) {
    std::string utf8 = api::utf8(cert);
    data = utf8.find("-----BEGIN ") != std::string::npos ? utf8 : api::latin1(cert);
  } else if (is_bytes(cert)) {
    data = api::raw_bytes(cert);
  } else {
    throw py::type_error("argument of type '" + api::type_name_of(cert) + "' is not iterable");
  }
  return X509Cert::parse(data);
}

// What the key's export returns: PEM as text, DER as bytes.
py::object exported(const ebics::Exported& e) {
  if (e.text) return ascii_text(e.data.view());
  return py::bytes(e.data.chars(), e.data.size());
}

py::object chain_tuple(const std::vector<X509Ptr>& certs) {
  py::tuple t(certs.size());
  for (size_t i = 0; i < certs.size(); ++i) t[i] = cert_to_python(certs[i]);
  return t;
}

const char* const KEY_DOC = "EBICS RSA key representation";
const char* const X509_DOC = "EBICS X509 certificate representation";

void init_pkey(py::module_& m) {
  py::class_<PyPKey, std::shared_ptr<PyPKey>>(m, "PKey", py::module_local(),
                                              "A key object of the crypto backend (private or public).");
}

void init_x509(py::module_& m) {
  py::class_<PyX509, std::shared_ptr<PyX509>> cls(m, "X509", py::module_local(), X509_DOC);
  auto init_sig = api::shared(api::Signature("X509.__init__", {P("cert")}));
  cls.def(py::init([init_sig](const py::args& a, const py::kwargs& k) {
            api::Call call = init_sig->bind(a, k);
            X509Ptr cert = parse_cert(call[0]);
            return PyX509{cert, pkey_to_python(cert->public_key())};
          }),
          py::doc(init_sig->doc("Initializes the certificate from PEM or DER data.", true).c_str()));
  cls.def_property_readonly(
      "version", [](const PyX509& c) { return c.cert->version(); }, "The certificate version (read-only).");
  cls.def_property_readonly(
      "serial", [](const PyX509& c) { return from_bignum(c.cert->serial()); },
      "The serial number of the certificate (read-only).");
  cls.def_property_readonly(
      "not_before", [](const PyX509& c) { return api::from_datetime(c.cert->not_before()); },
      "Start of the validity period, UTC without zone (read-only).");
  cls.def_property_readonly(
      "not_after", [](const PyX509& c) { return api::from_datetime(c.cert->not_after()); },
      "End of the validity period, UTC without zone (read-only).");
  cls.def_property_readonly(
      "public_key", [](const PyX509& c) { return c.public_key; }, "The public key of the certificate (read-only).");
  cls.def_property_readonly(
      "fingerprint", [](const PyX509& c) { return py::str(c.cert->fingerprint()); },
      "The SHA-256 fingerprint of the certificate (read-only).");
  cls.def(
      "__str__", [](const PyX509& c) { return py::str(c.cert->str()); }, py::doc(api::slot_doc("__str__")));
  auto export_sig = api::shared(api::Signature("X509.export", {P("format")}));
  api::def_method<PyX509>(
      cls, export_sig,
      [](PyX509& self, api::Call& call) -> py::object {
        std::string format = upper(call[0]);
        std::string data = self.cert->export_as(format);
        if (format == "PEM") return py::str(data);
        return py::bytes(data);
      },
      "Exports the certificate in the given format (PEM or DER).");
  auto dn_sig = api::shared(api::Signature("X509.get_distinguished_names", {}));
  api::def_method<PyX509>(
      cls, dn_sig,
      [](PyX509& self, api::Call&) -> py::object {
        py::dict out;
        for (auto& [name, value] : self.cert->distinguished_names()) out[py::str(name)] = api::text(value);
        return out;
      },
      "Returns the distinguished names of the certificate's subject.");
}

void init_ebics_key(py::module_& m) {
  py::class_<PyKey, std::shared_ptr<PyKey>> cls(m, "EbicsKey", py::module_local(), KEY_DOC);
  auto init_sig =
      api::shared(api::Signature("EbicsKey.__init__", {P("version"), P("key"), P("passphrase", py::none())}));
  cls.def(py::init([init_sig](const py::args& a, const py::kwargs& k) {
            api::Call call = init_sig->bind(a, k);
            return PyKey(construct(call[0], call[1], call[2]));
          }),
          py::doc(init_sig->doc("Initializes the key from a key object, PEM, DER or numbers.", true).c_str()));

  cls.def_property_readonly(
      "version", [](const PyKey& k) { return py::str(k.key->version()); }, "The key version (read-only).");
  cls.def_property_readonly(
      "exp",
      [](PyKey& k) {
        if (!k.exp) k.exp = hex_b64(k.key->exp());
        return k.exp;
      },
      "The public exponent as hex and Base64 (read-only).");
  cls.def_property_readonly(
      "mod",
      [](PyKey& k) {
        if (!k.mod) k.mod = hex_b64(k.key->mod());
        return k.mod;
      },
      "The modulus as hex and Base64 (read-only).");
  cls.def_property_readonly(
      "hash",
      [](PyKey& k) {
        if (!k.hash) k.hash = hex_b64(k.key->hash());
        return k.hash;
      },
      "The SHA-256 public key hash as hex and Base64 (read-only).");
  cls.def_property_readonly(
      "cert_chain",
      [](PyKey& k) {
        std::vector<X509Ptr> certs = k.key->cert_chain();
        if (!k.chain || certs != k.chain_of) {
          k.chain = chain_tuple(certs);
          k.chain_of = std::move(certs);
        }
        return k.chain;
      },
      "The certificate chain of the key, its own certificate first (read-only).");
  cls.def(
      "__str__", [](const PyKey& k) { return py::str(k.key->str()); }, py::doc(api::slot_doc("__str__")));

  auto new_sig = api::shared(api::Signature("EbicsKey.new", {P("version"), P("bitlength", py::int_(2048))}));
  cls.def_static(
      "new",
      [new_sig](const py::args& a, const py::kwargs& k) {
        api::Call call = new_sig->bind(a, k);
        std::string version = api::str_of(call[0]);
        if (!PyUnicode_Check(call[0].ptr()) || !EbicsKey::is_version(version)) EbicsKey::unknown_version(version, true);
        py::handle bits = call[1];
        long long bitlength = 0;
        if (PyLong_Check(bits.ptr()) && !PyBool_Check(bits.ptr())) {
          int overflow = 0;
          bitlength = PyLong_AsLongLongAndOverflow(bits.ptr(), &overflow);
          if (overflow) bitlength = 0;
        } else {
          if (in_range(bits, 1536, 4096)) throw py::type_error("bitlength must be an integer");
          bitlength = 0;
        }
        EbicsKeyPtr key = api::without_gil([&] { return EbicsKey::generate(version, bitlength); });
        return PyKey(key);
      },
      py::doc(new_sig->doc("Generates a new key of the key version.").c_str()));

  api::def_method<PyKey>(
      cls, api::shared(api::Signature("EbicsKey.has_private", {})),
      [](PyKey& self, api::Call&) -> py::object { return py::bool_(self.key->has_private()); },
      "Returns True when the key holds its private half.");

  auto export_sig =
      api::shared(api::Signature("EbicsKey.export", {P("format"), P("passphrase", py::none()), P("pkcs", py::int_(8)),
                                                     P("include_certs", py::bool_(false))}));
  api::def_method<PyKey>(
      cls, export_sig,
      [](PyKey& self, api::Call& call) -> py::object {
        long long pkcs = equal(call[2], 1) ? 1 : equal(call[2], 8) ? 8 : 0;
        std::string format;
        if (pkcs != 0) format = upper(call[0]);
        std::string pass;
        if (api::truth_of(call[1])) {
          // Only an encrypted private PEM export reads the passphrase; every
          // other export refuses it first.
          if (pkcs != 0 && format == "PEM" && self.key->has_private()) {
            if (PyUnicode_Check(call[1].ptr()))
              pass = api::latin1_secret(call[1]);
            else if (is_bytes(call[1]))
              pass = api::raw_bytes(call[1]);
            else
              throw py::type_error("Password must be bytes");
          } else {
            pass = "\x01";
          }
        }
        bool certs = api::truth_of(call[3]);
        ebics::Exported e = api::without_gil([&] { return self.key->export_key(format, pass, pkcs, certs); });
        OPENSSL_cleanse(pass.data(), pass.size());
        return exported(e);
      },
      "Exports the key as PEM text or DER bytes.");

  auto create_sig =
      api::shared(api::Signature("EbicsKey._create_certificate", {P("validity_period", py::int_(5))}, "", "x509_dn"));
  api::def_method<PyKey>(
      cls, create_sig,
      [](PyKey& self, api::Call& call) -> py::object {
        double validity = years(call[0]);
        ebics::DnEntries dn = dn_entries(call.kwargs);
        X509Ptr cert = api::without_gil([&] { return self.key->create_certificate(dn, validity); });
        return cert_to_python(cert);
      },
      "Creates a self-signed certificate of the key.");

  auto set_sig = api::shared(api::Signature("EbicsKey.set_certificate", {}, "x509_chain", "x509_dn"));
  api::def_method<PyKey>(
      cls, set_sig,
      [](PyKey& self, api::Call& call) -> py::object {
        py::dict dn_kwargs;
        std::optional<double> validity;
        for (auto [k, v] : call.kwargs) {
          if (std::string(py::str(k)) == "validity_period" && call.extra.empty())
            validity = years(v);
          else
            dn_kwargs[k] = v;
        }
        EbicsKey::check_chain_or_names(!call.extra.empty(), call.kwargs.size() > 0);
        std::vector<ebics::CertSource> chain = cert_sources(call.extra);
        ebics::DnEntries dn = dn_entries(dn_kwargs);
        api::without_gil([&] { self.key->set_certificate(chain, dn, validity); });
        // Certificates given as X509 objects stay those very objects.
        std::vector<X509Ptr> certs = self.key->cert_chain();
        py::tuple chain_objects(certs.size());
        for (size_t i = 0; i < certs.size(); ++i) {
          py::object obj;
          for (const auto& item : call.extra)
            if (py::isinstance<PyX509>(item) && item.cast<PyX509&>().cert == certs[i]) obj = item;
          chain_objects[i] = obj ? obj : cert_to_python(certs[i]);
        }
        self.chain = std::move(chain_objects);
        self.chain_of = std::move(certs);
        return py::none();
      },
      "Sets the certificate chain, or creates a self-signed certificate from distinguished names.");

  auto csr_sig = api::shared(api::Signature("EbicsKey.create_csr", {}, "", "x509_dn"));
  api::def_method<PyKey>(
      cls, csr_sig,
      [](PyKey& self, api::Call& call) -> py::object {
        ebics::DnEntries dn = dn_entries(call.kwargs);
        std::string pem = api::without_gil([&] { return self.key->create_csr(dn); });
        return py::bytes(pem);
      },
      "Creates a certificate signing request for the key (PEM bytes).");

  auto sign_sig = api::shared(api::Signature("EbicsKey.sign", {P("data"), P("prehashed", py::bool_(false))}));
  api::def_method<PyKey>(
      cls, sign_sig,
      [](PyKey& self, api::Call& call) -> py::object {
        std::string data = data_bytes(call[0]);
        bool prehashed = api::truth_of(call[1]);
        std::string sig = api::without_gil([&] { return self.key->sign(data, prehashed); });
        return ascii_text(sig);
      },
      "Signs the data and returns the signature as Base64 text.");

  auto verify_sig =
      api::shared(api::Signature("EbicsKey.verify", {P("data"), P("signature"), P("prehashed", py::bool_(false))}));
  api::def_method<PyKey>(
      cls, verify_sig,
      [](PyKey& self, api::Call& call) -> py::object {
        std::string signature = base64_input(call[1]);
        std::string data = data_bytes(call[0]);
        bool prehashed = api::truth_of(call[2]);
        bool ok = api::without_gil([&] { return self.key->verify(data, signature, prehashed); });
        return py::bool_(ok);
      },
      "Verifies a Base64 signature of the data.");

  api::def_method<PyKey>(
      cls, api::shared(api::Signature("EbicsKey.decrypt", {P("data")})),
      [](PyKey& self, api::Call& call) -> py::object {
        std::string data = base64_input(call[0]);
        Secret plain = api::without_gil([&] { return self.key->decrypt(data); });
        return py::bytes(plain.chars(), plain.size());
      },
      "Decrypts Base64 ciphertext and returns the plain bytes.");

  api::def_method<PyKey>(
      cls, api::shared(api::Signature("EbicsKey.encrypt", {P("data")})),
      [](PyKey& self, api::Call& call) -> py::object {
        std::string data = data_bytes(call[0]);
        return ascii_text(self.key->encrypt(data));
      },
      "Encrypts the data and returns the ciphertext as Base64 text.");
}

void translate(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const ebics::ZlibError& e) {
    api::set_error(api::import_or_park("zlib").attr("error").ptr(), e);
  } catch (const ebics::BadZipFile& e) { api::set_error(api::import_or_park("zipfile").attr("BadZipFile").ptr(), e); }
}

}  // namespace

void register_key_errors() { py::register_local_exception_translator(translate); }

void init_keys(py::module_& m) {
  init_pkey(m);
  init_x509(m);
  init_ebics_key(m);
}

py::object pkey_to_python(PKeyPtr key) { return py::cast(PyPKey{std::move(key)}); }

py::object cert_to_python(X509Ptr cert) {
  py::object pk = pkey_to_python(cert->public_key());
  return py::cast(PyX509{std::move(cert), pk});
}

py::object key_to_python(EbicsKeyPtr key) {
  auto& live = live_keys();
  auto found = live.find(key.get());
  if (found != live.end()) return py::reinterpret_borrow<py::object>(found->second.object);
  const EbicsKey* address = key.get();
  py::object made = py::cast(PyKey(std::move(key)));
  live[address] = LiveKey{&made.cast<PyKey&>(), made.ptr()};
  return made;
}

bool is_key(py::handle obj) { return py::isinstance<PyKey>(obj); }
bool is_cert(py::handle obj) { return py::isinstance<PyX509>(obj); }

EbicsKeyPtr key_from_python(py::handle obj) {
  if (!is_key(obj)) throw py::type_error("an EbicsKey is required, not '" + api::type_name_of(obj) + "'");
  return obj.cast<PyKey&>().key;
}

X509Ptr cert_from_python(py::handle obj) {
  if (!is_cert(obj)) throw py::type_error("an X509 certificate is required, not '" + api::type_name_of(obj) + "'");
  return obj.cast<PyX509&>().cert;
}

}  // namespace kestrum::ebics_module
