// The TLS host-name check offered to Python's ssl module where it has none.
#pragma once

namespace kestrum::py_api {

// When ssl lacks match_hostname (Python 3.12 on), installs ssl.CertificateError
// (only if ssl has no such class: on newer Pythons it is ssl's own
// certificate error class and other code catches it), ssl._dnsname_match and
// ssl.match_hostname. Otherwise ssl is left untouched.
void install_hostname_check();

}  // namespace kestrum::py_api
