// The key-management orders of EbicsClient (HEV, INI, HIA, H3K, PUB, HCA,
// HCS, HPB).
#include "modules/ebics/client_module.hpp"

namespace kestrum::ebics_module {

void add_keymgmt_methods(ClientClass&) {}

}  // namespace kestrum::ebics_module
