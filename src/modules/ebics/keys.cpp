// The internal key types of kestrum.ebics: PKey (the crypto backend's key
// object), X509 and EbicsKey. Callers meet them through public objects (the
// key ring's key sets); they are no attributes of the module.
#include <pybind11/pybind11.h>

#include <cstring>
#include <unordered_map>

#include "ebics/keys/errors.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/errors.hpp"
#include "modules/common/threads.hpp"
#include "modules/ebics/ebics_module.hpp"

namespace kestrum::ebics_module {

namespace api = kestrum::py_api;
using api::CallerObject;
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
  // Made on the first read of the property (a getter sees the key as const).
  mutable py::object exp, mod, hash, chain;
  // The core chain that `chain` stands for: the core key may get another one
  // through a user's certificate operations or another wrapper of it.
  mutable std::vector<X509Ptr> chain_of;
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
bool equal(const CallerObject& a, long long b) { return a.equals(py::int_(b)); }

bool in_range(const CallerObject& v, long long low, long long high) {
  return v.compare(py::int_(low), Py_GE) && v.compare(py::int_(high), Py_LE);
}

// format.upper(), as the caller's text class answers it.
std::string upper(const CallerObject& format) { return format.call_method("upper").str_utf8(); }

bool is_bytes(const CallerObject& v) { return v.is_bytes() || v.is_bytearray(); }

// data arguments of the key operations: bytes-like only. Another exporter
// of the buffer protocol (a memoryview, an array) is read through a
// memoryview of it, made and read as the caller's object: from 3.12 on a
// class written in Python may export a buffer too (__buffer__), whose code
// then runs at those park points.
std::string data_bytes(const CallerObject& v) {
  if (is_bytes(v)) return api::raw_bytes(v);
  auto refused = [&v] { return py::type_error("a bytes-like object is required, not '" + v.type_name() + "'"); };
  CallerObject view;
  try {
    view = CallerObject(py::handle(reinterpret_cast<PyObject*>(&PyMemoryView_Type))).call(v);
  } catch (const py::error_already_set& e) {
    if (!api::error_matches(e, py::handle(PyExc_TypeError))) throw;
    throw refused();
  }
  // A plain buffer request takes contiguous data only.
  if (!view.attr("c_contiguous").is_true_object()) throw refused();
  return api::raw_bytes(view.call_method("tobytes"));
}

// Base64 input given as text or bytes; text must be ASCII, as the standard
// decoder requires.
std::string base64_input(const CallerObject& v) {
  if (v.is_str()) {
    std::string s = api::utf8(v);
    for (unsigned char c : s)
      if (c > 0x7f) throw py::value_error("string argument should contain only ASCII characters");
    return s;
  }
  return data_bytes(v);
}

// A passphrase as the loaders take it: None, text (Latin-1) or bytes.
ebics::Passphrase passphrase(const CallerObject& v) {
  if (v.is_none()) return std::nullopt;
  if (v.is_str()) {
    std::string s = api::latin1_secret(v);
    Secret out(s);
    OPENSSL_cleanse(s.data(), s.size());
    return out;
  }
  if (is_bytes(v)) return Secret(api::raw_bytes(v));
  throw py::type_error("Password must be bytes-like");
}

BigNum integer(const CallerObject& v) {
  if (is_bytes(v)) return bytes_to_long(api::raw_bytes(v));
  if (!v.is_int()) throw py::type_error("'" + v.type_name() + "' object is not an instance of 'int'");
  // The caller's int class may compare and take its absolute value in Python.
  bool negative = v.compare(py::int_(0), Py_LT);
  CallerObject absolute = v.number(api::UnaryOp::kAbsolute);
  if (!absolute.is_int()) absolute = absolute.number(api::UnaryOp::kIndex);
  std::string digits = api::integer_text(absolute);
  BIGNUM* out = nullptr;
  const int read = BN_dec2bn(&out, digits.c_str());
  OPENSSL_cleanse(digits.data(), digits.size());  // a private key's number
  if (read == 0) throw std::bad_alloc();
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
// which answer in Python; its key objects are the caller's.
PKeyPtr foreign_key(const CallerObject& key) {
  static const char* const kRsa = "cryptography.hazmat.primitives.asymmetric.rsa";
  CallerObject modules = CallerObject(api::import_or_park("sys")).attr("modules");
  if (!modules.includes(py::str(kRsa))) return nullptr;
  CallerObject rsa = modules.item(py::str(kRsa));
  CallerObject ser = api::import_or_park("cryptography.hazmat.primitives.serialization");
  auto member = [&](const char* cls, const char* name) { return ser.attr(cls).attr(name); };
  if (key.is_instance(rsa.attr("RSAPrivateKey"))) {
    const CallerObject der_encoding = member("Encoding", "DER"), pkcs8 = member("PrivateFormat", "PKCS8"),
                       plain = ser.attr("NoEncryption").call();
    CallerObject der = key.call_method("private_bytes", der_encoding, pkcs8, plain);
    Secret bytes(api::raw_bytes(der));
    return PKey::load_der_private(bytes.view(), std::nullopt);
  }
  if (key.is_instance(rsa.attr("RSAPublicKey"))) {
    const CallerObject der_encoding = member("Encoding", "DER"), spki = member("PublicFormat", "SubjectPublicKeyInfo");
    CallerObject der = key.call_method("public_bytes", der_encoding, spki);
    return PKey::load_der_public(api::raw_bytes(der));
  }
  return nullptr;
}

EbicsKeyPtr construct(const CallerObject& version_obj, const CallerObject& key, const CallerObject& pass) {
  std::string version = version_obj.str_utf8();
  if (!version_obj.is_str() || !EbicsKey::is_version(version)) EbicsKey::unknown_version(version);
  if (key.is_of(py::type::of<PyPKey>())) return EbicsKey::from_pkey(version, key.as<PyPKey>().key);
  if (key.is_str() || is_bytes(key)) {
    std::string material = key.is_str() ? api::latin1_secret(key) : api::raw_bytes(key);
    ebics::Passphrase p = passphrase(pass);
    EbicsKeyPtr out = api::without_gil([&] { return EbicsKey::from_bytes(version, material, p); });
    OPENSSL_cleanse(material.data(), material.size());
    return out;
  }
  if (key.is_tuple() || key.is_list()) {
    std::vector<CallerObject> items = key.to_list();
    EbicsKey::check_number_count(items.size());
    std::vector<BigNum> numbers;
    for (const CallerObject& item : items) numbers.push_back(integer(item));
    return api::without_gil([&] { return EbicsKey::from_numbers(version, numbers); });
  }
  if (PKeyPtr foreign = foreign_key(key)) return EbicsKey::from_pkey(version, foreign);
  throw py::type_error("invalid type '" + key.type().str_utf8() + "' for key");
}

// set_certificate's certificates: X509 objects, or bytes of PEM or DER.
std::vector<ebics::CertSource> cert_sources(const std::vector<CallerObject>& items) {
  std::vector<ebics::CertSource> out;
  for (const auto& item : items) {
    if (item.is_of(py::type::of<PyX509>())) {
      out.emplace_back(item.as<PyX509>().cert);
    } else if (is_bytes(item)) {
      out.emplace_back(api::raw_bytes(item));
    } else if (item.is_str()) {
      std::string utf8 = api::utf8(item);
      // PEM blocks are ASCII; the text around them is ignored.
      out.emplace_back(utf8.find("-----BEGIN ") != std::string::npos ? utf8 : api::latin1(item));
    } else {
      throw py::type_error("argument of type '" + item.type_name() + "' is not iterable");
    }
  }
  return out;
}

using Keywords = std::vector<std::pair<py::str, CallerObject>>;

ebics::DnEntries dn_entries(const Keywords& kwargs) {
  ebics::DnEntries dn;
  for (const auto& [name, v] : kwargs) {
    ebics::DnValue value;
    if (v.is_str()) {
      value = {ebics::DnValue::kText, api::utf8(v)};
    } else if (is_bytes(v)) {
      value = {ebics::DnValue::kBytes, api::raw_bytes(v)};
    } else {
      value = {ebics::DnValue::kOther, v.type_name()};
    }
    dn.emplace_back(api::utf8(name), std::move(value));
  }
  return dn;
}

// float(v), as the caller's number class answers it.
double years(const CallerObject& v) {
  if (v.is_int() || v.is_float()) return api::to_double(v.number(api::UnaryOp::kFloat));
  throw py::type_error("unsupported type for timedelta days component: " + v.type_name());
}

X509Ptr parse_cert(const CallerObject& cert) {
  std::string data;
  if (cert.is_str()) {
    std::string utf8 = api::utf8(cert);
    data = utf8.find("-----BEGIN ") != std::string::npos ? utf8 : api::latin1(cert);
  } else if (is_bytes(cert)) {
    data = api::raw_bytes(cert);
  } else {
    throw py::type_error("argument of type '" + cert.type_name() + "' is not iterable");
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
  api::def_init(
      cls, api::shared(api::Signature("X509.__init__", {P("cert")})),
      [](api::Call& call) {
        X509Ptr cert = parse_cert(call[0]);
        return std::make_shared<PyX509>(PyX509{cert, pkey_to_python(cert->public_key())});
      },
      "Initializes the certificate from PEM or DER data.");
  api::def_readonly<PyX509>(
      cls, "version", [](const PyX509& c) { return py::int_(c.cert->version()); },
      "The certificate version (read-only).");
  api::def_readonly<PyX509>(
      cls, "serial", [](const PyX509& c) { return from_bignum(c.cert->serial()); },
      "The serial number of the certificate (read-only).");
  api::def_readonly<PyX509>(
      cls, "not_before", [](const PyX509& c) { return api::from_datetime(c.cert->not_before()); },
      "Start of the validity period, UTC without zone (read-only).");
  api::def_readonly<PyX509>(
      cls, "not_after", [](const PyX509& c) { return api::from_datetime(c.cert->not_after()); },
      "End of the validity period, UTC without zone (read-only).");
  api::def_readonly<PyX509>(
      cls, "public_key", [](const PyX509& c) { return c.public_key; }, "The public key of the certificate (read-only).");
  api::def_readonly<PyX509>(
      cls, "fingerprint", [](const PyX509& c) { return py::str(c.cert->fingerprint()); },
      "The SHA-256 fingerprint of the certificate (read-only).");
  api::def_special<PyX509>(cls, "__str__", [](const PyX509& c) { return py::str(c.cert->str()); });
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
  api::def_init(
      cls,
      api::shared(api::Signature("EbicsKey.__init__", {P("version"), P("key"), P("passphrase", py::none())})),
      [](api::Call& call) { return std::make_shared<PyKey>(construct(call[0], call[1], call[2])); },
      "Initializes the key from a key object, PEM, DER or numbers.");

  api::def_readonly<PyKey>(
      cls, "version", [](const PyKey& k) { return py::str(k.key->version()); }, "The key version (read-only).");
  api::def_readonly<PyKey>(
      cls, "exp",
      [](const PyKey& k) {
        if (!k.exp) k.exp = hex_b64(k.key->exp());
        return k.exp;
      },
      "The public exponent as hex and Base64 (read-only).");
  api::def_readonly<PyKey>(
      cls, "mod",
      [](const PyKey& k) {
        if (!k.mod) k.mod = hex_b64(k.key->mod());
        return k.mod;
      },
      "The modulus as hex and Base64 (read-only).");
  api::def_readonly<PyKey>(
      cls, "hash",
      [](const PyKey& k) {
        if (!k.hash) k.hash = hex_b64(k.key->hash());
        return k.hash;
      },
      "The SHA-256 public key hash as hex and Base64 (read-only).");
  api::def_readonly<PyKey>(
      cls, "cert_chain",
      [](const PyKey& k) {
        std::vector<X509Ptr> certs = k.key->cert_chain();
        if (!k.chain || certs != k.chain_of) {
          k.chain = chain_tuple(certs);
          k.chain_of = std::move(certs);
        }
        return k.chain;
      },
      "The certificate chain of the key, its own certificate first (read-only).");
  api::def_special<PyKey>(cls, "__str__", [](const PyKey& k) { return py::str(k.key->str()); });

  api::def_static(
      cls, api::Signature("EbicsKey.new", {P("version"), P("bitlength", py::int_(2048))}),
      [](api::Call& call) {
        std::string version = call[0].str_utf8();
        if (!call[0].is_str() || !EbicsKey::is_version(version)) EbicsKey::unknown_version(version, true);
        const CallerObject& bits = call[1];
        // Any count the core cannot take is refused alike: beyond the C++
        // range, as 0.
        long long bitlength = 0;
        if (bits.is_int() && !bits.is_bool()) {
          bitlength = api::to_long_clamped(bits);
        } else if (in_range(bits, 1536, 4096)) {
          throw py::type_error("bitlength must be an integer");
        }
        EbicsKeyPtr key = api::without_gil([&] { return EbicsKey::generate(version, bitlength); });
        return py::cast(PyKey(key));
      },
      "Generates a new key of the key version.");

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
        if (call[1].truth()) {
          // Only an encrypted private PEM export reads the passphrase; every
          // other export refuses it first.
          if (pkcs != 0 && format == "PEM" && self.key->has_private()) {
            if (call[1].is_str())
              pass = api::latin1_secret(call[1]);
            else if (is_bytes(call[1]))
              pass = api::raw_bytes(call[1]);
            else
              throw py::type_error("Password must be bytes");
          } else {
            pass = "\x01";
          }
        }
        bool certs = call[3].truth();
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
        Keywords dn_kwargs;
        std::optional<double> validity;
        for (const auto& [name, value] : call.kwargs) {
          if (api::utf8(name) == "validity_period" && call.extra.empty())
            validity = years(value);
          else
            dn_kwargs.emplace_back(name, value);
        }
        EbicsKey::check_chain_or_names(!call.extra.empty(), !call.kwargs.empty());
        std::vector<ebics::CertSource> chain = cert_sources(call.extra);
        ebics::DnEntries dn = dn_entries(dn_kwargs);
        api::without_gil([&] { self.key->set_certificate(chain, dn, validity); });
        // Certificates given as X509 objects stay those very objects.
        std::vector<X509Ptr> certs = self.key->cert_chain();
        py::tuple chain_objects(certs.size());
        for (size_t i = 0; i < certs.size(); ++i) {
          const CallerObject* given = nullptr;
          for (const auto& item : call.extra)
            if (item.is_of(py::type::of<PyX509>()) && item.as<PyX509>().cert == certs[i]) given = &item;
          if (given != nullptr)
            chain_objects[i] = given->pass_on();
          else
            chain_objects[i] = cert_to_python(certs[i]);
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
        bool prehashed = call[1].truth();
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
        bool prehashed = call[2].truth();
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

bool is_key(const CallerObject& obj) { return obj.is_of(py::type::of<PyKey>()); }
bool is_cert(const CallerObject& obj) { return obj.is_of(py::type::of<PyX509>()); }

EbicsKeyPtr key_from_python(const CallerObject& obj) {
  if (!is_key(obj)) throw py::type_error("an EbicsKey is required, not '" + obj.type_name() + "'");
  return obj.as<PyKey>().key;
}

X509Ptr cert_from_python(const CallerObject& obj) {
  if (!is_cert(obj)) throw py::type_error("an X509 certificate is required, not '" + obj.type_name() + "'");
  return obj.as<PyX509>().cert;
}

}  // namespace kestrum::ebics_module
