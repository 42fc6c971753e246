// libxml2 2.9 sets up its globals (among them the lock of its dictionaries)
// lazily, on the first document, parser or dictionary of the process, with
// no lock of its own: threads that make their first ones at once race there,
// and can break that lock and then wait on it for good. It is done here
// once, as the library loads: before any caller's thread can reach libxml2,
// and ahead of the library's other start-up code.
#include <libxml/parser.h>

namespace kestrum::xml {
namespace {

__attribute__((constructor(101))) void set_up_libxml2() { xmlInitParser(); }

}  // namespace
}  // namespace kestrum::xml
